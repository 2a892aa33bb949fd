#!/usr/bin/env bash
# Unpacks the Debian packages that the ARM builds link against (capstone,
# and Google Benchmark for the benchmarks), for one target, into
# build/target-packages/ARCH:
#   scripts/target-packages.sh armhf|armel
# They are fetched by name with apt-get download and unpacked with dpkg-deb:
# never installed, since installing a package of the target's architecture
# brings in the target's libc6, which enters this machine's loader cache and
# breaks every qemu-arm run of the cross builds.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
arch=${1:-}
case "$arch" in
  armhf|armel) ;;
  *) echo "usage: $0 armhf|armel" >&2; exit 2 ;;
esac
packages=(libbenchmark-dev:"$arch" libbenchmark1debian:"$arch" libcapstone-dev:"$arch" libcapstone4:"$arch")
root=build/target-packages/$arch
[ -f "$root/usr/include/benchmark/benchmark.h" ] && [ -f "$root/usr/include/capstone/capstone.h" ] && exit 0

sudo_cmd=
[ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "target-packages: adding the $arch architecture to apt's lists (nothing of it is installed)"
  $sudo_cmd dpkg --add-architecture "$arch"
  $sudo_cmd apt-get update -qq
fi
debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
# apt's sandbox user must be able to write where the files land.
chmod 755 "$debs"
if ! (cd "$debs" && apt-get download -qq "${packages[@]}" 2>/dev/null); then
  $sudo_cmd apt-get update -qq
  (cd "$debs" && apt-get download -qq "${packages[@]}")
fi
rm -rf "$root"
mkdir -p "$root"
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
echo "target-packages: ${packages[*]} unpacked into $root"
