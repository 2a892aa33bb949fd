#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, when missing:
# the compilers (native, both ARM cross toolchains, clang for fuzzing, and
# GCC 11 and lld for the toolchain matrix), qemu-user, qemu-system-arm,
# mmdebstrap and cpio for scripts/device.sh, GoogleTest sources, CLI11,
# nlohmann-json, capstone, abigail-tools, valgrind, gdb-multiarch, Google
# Benchmark, cairo with pkg-config for macrohost draw, lintian for the SDK's
# packages, and locales for the suite in another locale; then unpacks the
# ARM targets' own packages (scripts/target-packages.sh).
set -euo pipefail
export LC_ALL=C

packages=(
  cmake ninja-build g++ gcc make
  g++-arm-linux-gnueabihf g++-arm-linux-gnueabi qemu-user
  googletest libcli11-dev libcapstone-dev abigail-tools valgrind libbenchmark-dev gdb-multiarch
  libcairo2-dev pkg-config lintian nlohmann-json3-dev locales
  clang-14 libclang-rt-14-dev
  gcc-11 g++-11 g++-11-arm-linux-gnueabihf g++-11-arm-linux-gnueabi lld-14
  qemu-system-arm mmdebstrap cpio
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  for arch in armhf armel; do
    "$(dirname "$0")/target-packages.sh" "$arch"
  done
  exit 0
fi

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    sudo_cmd=sudo
  else
    echo "setup: these Debian packages are missing and this is not root: ${missing[*]}" >&2
    exit 1
  fi
else
  sudo_cmd=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo_cmd apt-get update -qq
$sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
for arch in armhf armel; do
  "$(dirname "$0")/target-packages.sh" "$arch"
done
