#!/usr/bin/env bash
# Installs the Debian packages the build, tests, benchmarks, fuzzers, the install check (make,
# pkg-config) and the release archives (zip) need, when missing; with --windows also the
# Windows cross-build and wine (scripts/windows.sh).
set -euo pipefail

packages=(cmake ninja-build g++ binutils googletest libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev locales sentencepiece libsentencepiece-dev python3-sentencepiece
          python3-jsonschema python3-venv python3-setuptools python3-wheel python3-pip
          python3-numpy python3-torch libopenblas0-openmp python3-matplotlib make pkg-config zip
          libcpp-httplib-dev curl wamerican fortunes)
[ "${1:-}" = --windows ] && packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
