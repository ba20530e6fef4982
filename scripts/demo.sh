#!/usr/bin/env bash
# The main job: builds the library and the brisel program, then runs the scripted smart-home
# conversation of examples/ on the built-in demo model (random weights: its words are noise,
# its calls are always well-formed), and one turn of the navigation tool set, whose eight tools
# put the engine in retrieval mode.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target brisel_cli brisel
echo "== smart home (examples/conversation.txt)"
build/brisel chat --tools examples/smart_home.json --context examples/context.json \
  < examples/conversation.txt
echo "== navigation, eight tools (retrieval), as JSON lines"
printf 'take me to the airport avoiding tolls\nfind a charger within 5 km\n' |
  build/brisel chat --tools examples/navigation.json --jsonl --max-tokens 96
