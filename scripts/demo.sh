#!/usr/bin/env bash
# The main job: builds the library and the brisel program, writes a synthetic model and
# inspects it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target brisel_cli brisel
build/brisel gen --config tiny --seed 1 --out build/demo.tarn
build/brisel inspect build/demo.tarn
