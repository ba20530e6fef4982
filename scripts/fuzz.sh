#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for the given number of
# seconds (default 60), seeded with writer-made model images and the JSON test suite. Any
# finding fails the script; its reproducer is left in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
seconds=${1:-60}
jobs=$(nproc)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRISEL_WERROR=ON -DBRISEL_FUZZ=ON -DBRISEL_TESTS=OFF -DBRISEL_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"

json_suite=../shared/corpora/jsontestsuite/test_parsing
seeds=build-fuzz/seeds
rm -rf "$seeds"
mkdir -p "$seeds/models" "$seeds/json" "$seeds/tokenizer" "$seeds/text" build-fuzz/findings
build-fuzz/fuzz_seed_writer "$seeds/models" "$seeds/tokenizer"
split -l 1 tools/vocab/domain_text.txt "$seeds/text/line-"
if [ -d "$json_suite" ]; then cp "$json_suite"/* "$seeds/json/"; fi

export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
for target in build-fuzz/*_fuzz; do
  name=$(basename "$target")
  case "$name" in
    load_fuzz) seed_dir="$seeds/models" ;;
    pattern_fuzz) seed_dir=fuzz/seeds/patterns ;;
    repair_calls_fuzz) seed_dir=fuzz/seeds/repair ;;
    tokenizer_load_fuzz) seed_dir="$seeds/tokenizer" ;;
    tokenizer_encode_fuzz) seed_dir="$seeds/text" ;;
    *) seed_dir="$seeds/json" ;;
  esac
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  echo "-- $name for ${seconds}s"
  log=build-fuzz/$name.log
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix=build-fuzz/findings/"$name"- "$corpus" "$seed_dir" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzzer $name found a failure"
    exit 1
  fi
  grep -E "^(Done|stat::number_of_executed_units|stat::peak_rss_mb)" "$log" || tail -n 3 "$log"
done
