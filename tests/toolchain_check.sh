#!/usr/bin/env bash
# A toolchain file used before its cross compiler is installed stops the
# configure with one message that names the package, and the next configure
# of the same folder, once the compiler is there, works:
#   toolchain_check.sh TOOLCHAIN_FILE TRIPLE
# The missing compiler is a PATH without it.
set -u
export LC_ALL=C
toolchain=$1 triple=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/src"
for f in /usr/bin/* /usr/local/bin/*; do
  case "$(basename "$f")" in "$triple"-*) ;; *) ln -sf "$f" "$work/bin/" 2>/dev/null ;; esac
done
printf 'cmake_minimum_required(VERSION 3.25)\nproject(p LANGUAGES C CXX)\nadd_library(p SHARED p.c)\ninstall(TARGETS p)\n' >"$work/src/CMakeLists.txt"
printf 'int p(void) { return 0; }\n' >"$work/src/p.c"
out=$(PATH=$work/bin cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" 2>&1)
[ $? -ne 0 ] || { echo "FAIL: configured without the compiler"; exit 1; }
tr -s ' \n' '  ' <<<"$out" | grep -q "The cross compiler $triple-g++ is not installed: install the Debian package g++-$triple" ||
  { echo "$out"; echo "FAIL: not the message that names the package"; exit 1; }
out=$(cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" 2>&1) &&
  cmake --build "$work/build" >/dev/null ||
  { echo "$out"; echo "FAIL: the same folder does not configure once the compiler is there"; exit 1; }
echo "ok: $triple"
