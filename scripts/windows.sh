#!/usr/bin/env bash
# The Windows stage: cross-builds brisel.dll, brisel.exe and the tests with mingw-w64, checks
# that the DLL exports exactly the six functions and imports only Windows' own DLLs, installs
# them into a prefix, and runs the tests, the C host and the installed program under wine.
# JOBS sets the build's parallel jobs (default: every processor).
# Usage: scripts/windows.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --windows
dir=${1:-build-windows}
start=$SECONDS
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DBRISEL_WERROR=ON -DBRISEL_TESTS=ON -DBRISEL_BENCH=OFF >/dev/null
cmake --build "$dir" -j"${JOBS:-$(nproc)}" --target brisel brisel_cli brisel_tests windows_host hostile_replay
echo "   (cross-build took $((SECONDS - start)) s)"

dll="$dir/brisel.dll"
dump=$(x86_64-w64-mingw32-objdump -p "$dll")
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | grep -o 'brisel_[a-z_]*' | sort | tr '\n' ' ')
expected="brisel_complete brisel_embed brisel_init brisel_last_error brisel_load brisel_reset "
if [ "$exports" != "$expected" ]; then
  echo "brisel.dll exports: $exports (expected: $expected)"
  exit 1
fi
imports=$(grep -o 'DLL Name: .*' <<<"$dump" | cut -d' ' -f3 | sort -u | tr '\n' ' ')
for name in $imports; do
  case "${name,,}" in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll | advapi32.dll | user32.dll) ;;
    *) echo "brisel.dll imports $name, which Windows does not ship"; exit 1 ;;
  esac
done
echo "brisel.dll: $(stat -c %s "$dll") bytes; exports: $exports; imports: $imports"

prefix=$dir/installed
rm -rf "$prefix"
cmake --install "$dir" --prefix "$prefix" >/dev/null
for file in bin/brisel.dll lib/brisel.dll.a include/brisel.h bin/brisel.exe share/brisel/default.tarn \
            lib/cmake/brisel/brisel-config.cmake lib/pkgconfig/brisel.pc; do
  [ -f "$prefix/$file" ] || { echo "the install lacks $file"; exit 1; }
done

export WINEDEBUG=-all WINEPREFIX="${WINEPREFIX:-$PWD/$dir/wineprefix}"
[ -d "$WINEPREFIX" ] || wineboot --init >/dev/null 2>&1 || true
ctest --test-dir "$dir" --output-on-failure
# The installed program runs the model installed beside it.
banner=$(echo /reset | wine "$prefix/bin/brisel.exe" chat | tr -d '\r')
banner=${banner%%$'\n'*}
[[ "$banner" == "brisel chat: "*'\bin\../share/brisel/default.tarn;'* ]] || {
  echo "the installed brisel.exe ran: $banner"
  exit 1
}
echo "installed: $(cd "$prefix" && find . -type f -printf '%P\n' | LC_ALL=C sort | tr '\n' ' ')"

# The fuzzers' corpora (left by scripts/fuzz.sh) through the DLL under wine and through the
# Linux library: the same return codes and error texts, line for line.
if [ -d build-fuzz/corpus ] && [ -x build/hostile_replay ]; then
  replay_args=(--model models/default.tarn --tools examples/navigation.json
               --models build-fuzz/seeds/models --models build-fuzz/corpus/load_fuzz
               --tool-texts fuzz/seeds/tools --tool-texts build-fuzz/corpus/tool_schema_fuzz
               --caches build-fuzz/corpus/tool_cache_fuzz)
  mkdir -p "$dir/replay"
  build/hostile_replay "${replay_args[@]}" --scratch "$dir/replay" >"$dir/replay/linux.txt"
  wine "$dir/hostile_replay.exe" "${replay_args[@]}" --scratch "$dir/replay" | tr -d '\r' >"$dir/replay/windows.txt"
  if ! diff -q "$dir/replay/linux.txt" "$dir/replay/windows.txt" >/dev/null; then
    diff "$dir/replay/linux.txt" "$dir/replay/windows.txt" | head -20
    echo "the DLL answers hostile inputs differently from the Linux library"
    exit 1
  fi
  echo "hostile inputs replayed: $(wc -l <"$dir/replay/linux.txt") results, the same on both"
fi
echo "   (Windows stage took $((SECONDS - start)) s)"
