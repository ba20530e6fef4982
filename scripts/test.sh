#!/usr/bin/env bash
# Builds and runs everything that proves the tree: the test suite (warnings are errors), the
# installed library as other projects use it, a short run of every benchmark, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, every fuzzer for FUZZ_SECONDS
# (default 6) each, and the Windows cross-build with its tests under wine. The benchmarks on the
# 50 MB bench model (inference, conversation) run a reduced set unless FULL_BENCH=1; each stage
# prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-6}
stage_start=$SECONDS
stage() {
  echo "   (took $((SECONDS - stage_start)) s)"
  stage_start=$SECONDS
  echo "== $1"
}

# A decimal-comma locale, compiled into the build tree, proves that number text ignores the
# process locale; the system's locale settings stay untouched.
mkdir -p build/locales
[ -d build/locales/de_DE.UTF-8 ] || localedef -i de_DE -f UTF-8 build/locales/de_DE.UTF-8 || true
locpath="$PWD/build/locales"

echo "== release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISEL_WERROR=ON -DBRISEL_TESTS=ON \
  -DBRISEL_BENCH=ON >/dev/null
cmake --build build -j"$jobs"
LOCPATH="$locpath" ctest --test-dir build -j"$jobs" --output-on-failure

stage "install into a temporary prefix; find_package and pkg-config consumers"
scripts/install_check.sh build

stage "benchmarks (short runs)"
for bench in build/*_bench; do
  echo "-- $bench"
  filter=.
  if [ "${FULL_BENCH:-0}" != 1 ]; then
    case "$(basename "$bench")" in
      inference_bench) filter='BM_(Decode/4/1|DecodeBreakdown/4/1|PeakMemory/4)' ;;
      conversation_bench) filter='BM_(Init/tools5|Turn/call_5)' ;;
    esac
  fi
  "$bench" --benchmark_min_time=0.05 --benchmark_filter="$filter"
done
echo "-- the default model, one thread (brisel bench)"
build/brisel bench --model models/default.tarn --threads 1 --repeat 2
echo "-- bench/serve_overhead.py: one tool-call request through brisel serve and through the C API"
/usr/bin/python3 bench/serve_overhead.py --repeat 30
echo "-- train/bench/train_throughput.py"
/usr/bin/python3 train/bench/train_throughput.py --steps 3

# One clang tree with AddressSanitizer, UndefinedBehaviorSanitizer and the fuzzers' coverage
# instrumentation runs the whole suite and then the fuzzers: a second sanitizer build of every
# file would double the longest stage.
stage "sanitizer build (clang, ASan + UBSan) and tests"
BRISEL_TESTS=ON scripts/fuzz.sh --build-only
LOCPATH="$locpath" ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
  UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-fuzz -j"$jobs" --output-on-failure

stage "fuzzers, ${fuzz_seconds}s each"
BRISEL_TESTS=ON scripts/fuzz.sh "$fuzz_seconds"

# After the fuzzers, so that their corpora are replayed through the DLL as well.
stage "Windows: cross-build, export and import tables, tests under wine"
scripts/windows.sh
stage "done"
echo "all checks passed"
