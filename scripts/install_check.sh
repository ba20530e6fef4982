#!/usr/bin/env bash
# The installed library as another project sees it: installs a built tree into a temporary
# prefix holding an older installation, checks what was installed and replaced, builds the
# consumer of examples/consumers once with find_package and once with make and pkg-config
# against the installed files and runs both (the default model, one turn), and builds it a
# third time with the library as a subproject, which needs nothing but a compiler. JOBS sets the
# subproject's parallel jobs (default: every processor). Usage: scripts/install_check.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install check: $*"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}
[ -n "$version" ] || fail "$build is not a configured build tree"

# An older installation: its files in the way of ours, a library of the same major version
# under another name, and one of another major version that programs may still be bound to.
mkdir -p "$prefix/lib/cmake/brisel" "$prefix/include" "$prefix/share/brisel" "$prefix/bin"
echo "old" >"$prefix/include/brisel.h"
echo "old" >"$prefix/share/brisel/default.tarn"
echo "old" >"$prefix/bin/brisel"
echo "old" >"$prefix/lib/libbrisel.so.$major.99.0"
ln -s "libbrisel.so.$major.99.0" "$prefix/lib/libbrisel.so.$major"
ln -s "libbrisel.so.$major" "$prefix/lib/libbrisel.so"
echo "old" >"$prefix/lib/libbrisel.so.0.9.0"
ln -s libbrisel.so.0.9.0 "$prefix/lib/libbrisel.so.0"
echo "# old" >"$prefix/lib/cmake/brisel/brisel-targets.cmake"
echo "# old" >"$prefix/lib/cmake/brisel/brisel-targets-debug.cmake"
# Dated after the build, so that a copy that trusted file times would keep them.
find "$prefix" -type f -exec touch -d '+1 day' {} +

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
echo "-- installed files"
(cd "$prefix" && find . \( -type f -o -type l \) -printf '%10s  %P %l\n' |
  sed 's/ \(libbrisel\)/ -> \1/; s/ *$//' | sort -k2)

default_model=$(sed -n 's/^BRISEL_DEFAULT_MODEL:FILEPATH=//p' "$build/CMakeCache.txt")
for pair in "$build/libbrisel.so.$version:lib/libbrisel.so.$version" \
            "include/brisel.h:include/brisel.h" "$build/brisel:bin/brisel" \
            "$default_model:share/brisel/default.tarn"; do
  cmp -s "${pair%%:*}" "$prefix/${pair#*:}" || fail "${pair#*:} is not the built file"
done
for link in "libbrisel.so.$major:libbrisel.so.$version" "libbrisel.so:libbrisel.so.$major"; do
  [ "$(readlink "$prefix/lib/${link%%:*}")" = "${link#*:}" ] || fail "${link%%:*} points elsewhere"
done
[ ! -e "$prefix/lib/libbrisel.so.$major.99.0" ] || fail "the older library of major $major is left"
[ -e "$prefix/lib/libbrisel.so.0.9.0" ] && [ -L "$prefix/lib/libbrisel.so.0" ] ||
  fail "major 0 was removed"
[ ! -e "$prefix/lib/cmake/brisel/brisel-targets-debug.cmake" ] || fail "a stale package file is left"
soname=$(readelf -d "$prefix/lib/libbrisel.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libbrisel.so.$major" ] || fail "SONAME is '$soname'"
echo "-- $("$prefix/bin/brisel" --version); SONAME $soname"

# The installed program runs the installed model, from anywhere.
banner=$(cd "$work" && echo "/reset" | "$prefix/bin/brisel" chat)
banner=${banner%%$'\n'*}
[[ "$banner" == "brisel chat: $prefix/bin/../share/brisel/default.tarn;"* ]] ||
  fail "brisel chat ran: $banner"

run_consumer() {
  local program=$1
  "$program" "$prefix/share/brisel/default.tarn" examples/smart_home.json \
    "turn off the hall lights" >"$work/consumer.out" || {
    cat "$work/consumer.out"
    fail "$program failed"
  }
  cat "$work/consumer.out"
  grep -q '"function_calls":\[{"name":"set_light"' "$work/consumer.out" ||
    fail "$program made no call"
  local needed
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(libbrisel.*\)\]/\1/p')
  [ "$needed" = "libbrisel.so.$major" ] || fail "$program is bound to '$needed'"
}

echo "-- find_package consumer"
cmake -S examples/consumers/cmake -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  | grep -- '-- brisel '
cmake --build "$work/cmake" | tail -1
run_consumer "$work/cmake/consumer"

echo "-- pkg-config consumer"
mkdir -p "$work/make"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
make -s -C "$work/make" -f "$root/examples/consumers/pkg-config/Makefile" \
  SOURCE_DIR="$root/examples/consumers" --no-print-directory
echo "pkg-config --cflags --libs brisel: $(pkg-config --cflags --libs brisel)"
run_consumer "$work/make/consumer"

# As a subproject the library needs nothing beyond a compiler: the test, benchmark and program
# targets are absent and none of their packages is looked for.
echo "-- subproject consumer"
cmake -S examples/consumers/subproject -B "$work/subproject" -G Ninja >/dev/null
targets=$(ninja -C "$work/subproject" -t targets all | sed -n 's/^\([A-Za-z_]*\): phony$/\1/p' |
  grep -v -E '^(cmake_|edit_cache|rebuild_cache)' | sort -u | tr '\n' ' ')
for target in brisel_tests brisel_cli brisel_core brisel_model_writer hostile_replay; do
  [[ " $targets " != *" $target "* ]] || fail "the subproject builds $target"
done
! grep -E -q '^(GTest_DIR|benchmark_DIR|SENTENCEPIECE_LIBRARY)' "$work/subproject/CMakeCache.txt" ||
  fail "the subproject looked for a test or benchmark package"
echo "targets: $targets"
cmake --build "$work/subproject" -j"${JOBS:-$(nproc)}" | tail -1
run_consumer "$work/subproject/consumer"
