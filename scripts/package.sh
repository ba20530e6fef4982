#!/usr/bin/env bash
# Builds the release archives in dist/: brisel-VERSION-linux-x86_64.tar.gz and, with --windows,
# brisel-VERSION-windows-x86_64.zip from the mingw-w64 cross-build. Each holds what
# `cmake --install` puts in a prefix (library, header, CMake and pkg-config files, the brisel
# program, the default model), README.md and the licence if the tree has one, and a SHA256SUMS
# of its files; dist/SHA256SUMS lists the archives. Archives are reproducible: file times are
# those of the last commit and entries are sorted. The unpacked Linux archive is checked to run
# from where it lands. JOBS sets the build's parallel jobs (default: every processor).
#   Usage: scripts/package.sh [--windows]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
windows=0
[ "${1:-}" = --windows ] && windows=1
scripts/deps.sh $([ $windows = 1 ] && echo --windows)
epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
mkdir -p dist
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A release tree of its own (no tests or benchmarks), installed stripped into `stage`.
build_and_stage() {
  local dir=$1 stage=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISEL_WERROR=ON -DBRISEL_TESTS=OFF \
    -DBRISEL_BENCH=OFF -DBRISEL_FUZZ=OFF -DBRISEL_PROGRAM=ON -DBRISEL_INSTALL=ON "$@" >/dev/null
  cmake --build "$dir" -j"${JOBS:-$(nproc)}"
  cmake --install "$dir" --prefix "$stage" --strip >/dev/null
  cp README.md "$stage/"
  local licence
  for licence in LICENSE LICENSE.txt LICENSE.md COPYING; do
    [ -f "$licence" ] && cp "$licence" "$stage/"
  done
  (cd "$stage" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
    xargs sha256sum >SHA256SUMS)
  find "$stage" -exec touch -h -d "@$epoch" {} +
}

version=$(sed -n 's/^#define BRISEL_VERSION_STRING "\(.*\)"$/\1/p' include/brisel.h)
made=()

name=brisel-$version-linux-x86_64
build_and_stage build-package "$work/$name"
tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -cf - "$name" |
  gzip -n -9 >"dist/$name.tar.gz"
made+=("$name.tar.gz")
# Unpacked somewhere else, the program finds its model and the pkg-config file its prefix.
mkdir -p "$work/unpacked"
tar -C "$work/unpacked" -xzf "dist/$name.tar.gz"
unpacked=$work/unpacked/$name
(cd "$unpacked" && sha256sum --quiet -c SHA256SUMS)
echo "turn off the hall lights" | "$unpacked/bin/brisel" chat --tools examples/smart_home.json --jsonl |
  grep -q '"name":"set_light"' || { echo "the unpacked program made no call"; exit 1; }
[ "$(PKG_CONFIG_PATH="$unpacked/lib/pkgconfig" pkg-config --variable=includedir brisel)" -ef \
  "$unpacked/include" ] || { echo "the unpacked pkg-config file names another prefix"; exit 1; }

if [ $windows = 1 ]; then
  name=brisel-$version-windows-x86_64
  build_and_stage build-package-windows "$work/$name" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
  rm -f "dist/$name.zip"
  (cd "$work" && find "$name" -print | LC_ALL=C sort | zip -q -X -9 "$root/dist/$name.zip" -@)
  made+=("$name.zip")
fi

(cd dist && sha256sum "${made[@]}" >SHA256SUMS)
for archive in "${made[@]}"; do
  echo "dist/$archive: $(stat -c %s "dist/$archive") bytes"
  if [[ $archive == *.zip ]]; then python3 -m zipfile -l "dist/$archive"; else tar -tvzf "dist/$archive"; fi
done
cat dist/SHA256SUMS
