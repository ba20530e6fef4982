#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for the given number of
# seconds (default 60), seeded with writer-made model images and the JSON test suite. Any
# finding fails the script; its reproducer is left in build-fuzz/findings/.
#   scripts/fuzz.sh [SECONDS]     build and fuzz
#   scripts/fuzz.sh --build-only  build only
# BRISEL_TESTS=ON also builds the test suite in the same tree, so one sanitizer build serves the
# tests and the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
seconds=${1:-60}
jobs=$(nproc)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DBRISEL_WERROR=ON -DBRISEL_FUZZ=ON \
  -DBRISEL_TESTS="${BRISEL_TESTS:-OFF}" -DBRISEL_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
[ "$seconds" = --build-only ] && exit 0

json_suite=../shared/corpora/jsontestsuite/test_parsing
seeds=build-fuzz/seeds
rm -rf "$seeds"
mkdir -p "$seeds/models" "$seeds/json" "$seeds/tokenizer" "$seeds/text" "$seeds/bfcl_tools" \
  "$seeds/bfcl_calls" build-fuzz/findings
build-fuzz/fuzz_seed_writer "$seeds/models" "$seeds/tokenizer"
split -l 1 tools/vocab/domain_text.txt "$seeds/text/line-"
if [ -d "$json_suite" ]; then cp "$json_suite"/* "$seeds/json/"; fi
# Real declaration lists, one per seed: every 16th record of the function-calling corpus, as
# plain declarations and as decoder inputs that have opened the call list.
bfcl=../shared/corpora/bfcl
if [ -d "$bfcl" ]; then
  python3 - "$bfcl" "$seeds" <<'PY'
import json, pathlib, sys
source, seeds = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
n = 0
for path in sorted(source.glob("BFCL_v4_*.json")):
    for i, line in enumerate(path.read_text(encoding="utf-8").splitlines()):
        if i % 16 or not line.strip():
            continue
        tools = json.dumps(json.loads(line).get("function", []), separators=(",", ":")).encode()
        (seeds / "bfcl_tools" / f"{n}.json").write_bytes(tools)
        (seeds / "bfcl_calls" / str(n)).write_bytes(tools + b'\0\0[{"name":"')
        n += 1
PY
fi

export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
for target in build-fuzz/*_fuzz; do
  name=$(basename "$target")
  case "$name" in
    load_fuzz) seed_dirs=("$seeds/models") ;;
    pattern_fuzz) seed_dirs=(fuzz/seeds/patterns) ;;
    repair_calls_fuzz) seed_dirs=(fuzz/seeds/repair) ;;
    tokenizer_load_fuzz) seed_dirs=("$seeds/tokenizer") ;;
    tokenizer_encode_fuzz) seed_dirs=("$seeds/text") ;;
    tool_schema_fuzz) seed_dirs=(fuzz/seeds/tools "$seeds/bfcl_tools") ;;
    call_decoder_fuzz) seed_dirs=(fuzz/seeds/calls "$seeds/bfcl_calls") ;;
    trigger_fuzz) seed_dirs=(fuzz/seeds/triggers) ;;
    conversation_fuzz) seed_dirs=(fuzz/seeds/conversation "$seeds/json") ;;
    chat_request_fuzz) seed_dirs=(fuzz/seeds/chat_requests "$seeds/json") ;;
    *) seed_dirs=("$seeds/json") ;;
  esac
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  echo "-- $name for ${seconds}s"
  log=build-fuzz/$name.log
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix=build-fuzz/findings/"$name"- "$corpus" "${seed_dirs[@]}" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzzer $name found a failure"
    exit 1
  fi
  grep -E "^(Done|stat::number_of_executed_units|stat::peak_rss_mb)" "$log" || tail -n 3 "$log"
done
