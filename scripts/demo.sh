#!/usr/bin/env bash
# The main job: builds the library and the brisel program, then runs the trained default model
# (models/default.tarn) on the example tool sets: the scripted smart-home conversation, messaging
# and calendar requests, and the navigation set, whose eight tools put the engine in retrieval
# mode (it keeps the five tools that fit each request). Each line shows the request and the
# result document's calls or answer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target brisel_cli brisel
echo "== smart home (examples/conversation.txt)"
build/brisel chat --tools examples/smart_home.json --context examples/context.json \
  < examples/conversation.txt
echo "== messaging and calendar"
printf '%s\n' "text Tom that dinner is ready" "ring Priya" \
  "add yoga to my calendar on 2027-01-12 at 09:30" "send mum a message saying see you at six" \
  "what's the capital of France?" |
  build/brisel chat --tools examples/messaging_calendar.json --context examples/context.json
echo "== navigation, eight tools (retrieval mode)"
printf '%s\n' "navigate to Central Station" "is there a pharmacy within 5 km" \
  "how long until we get there" "share my location with Tom" |
  build/brisel chat --tools examples/navigation.json
