#!/usr/bin/env bash
# Holds the SDK to what it promises a macro author, for each target:
#   scripts/sdk-check.sh [PRESET]...    (native, armhf, armel or their release-
#                                        presets; default: the first three)
# It installs the SDK of the target's build into a temporary prefix, and
# unpacks its CPack archive elsewhere; copies examples/ out of the tree; builds
# the example with CMake against the installed SDK and runs its tests (ARM
# under qemu-arm, through the SDK's toolchain file); builds it with the
# Makefile and pkg-config against the unpacked archive; and holds every
# plug-in so made against the binary contract.  Nothing of this checkout is
# on an include or module path of those builds.
set -uo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
here=$(pwd)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(native armhf armel)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "sdk-check: $*"; status=1; }

for t in "${targets[@]}"; do
  toolchain=()
  case "${t#release-}" in
    native|release) triple= max_glibc=none ;;
    armhf) triple=arm-linux-gnueabihf max_glibc=GLIBC_2.4 ;;
    armel) triple=arm-linux-gnueabi max_glibc=GLIBC_2.4 ;;
    *) echo "sdk-check: unknown preset '$t' (native, armhf, armel or their release- presets)" >&2; exit 2 ;;
  esac
  echo "--- $t"
  build=build/$t
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset "$t" >/dev/null && cmake --build --preset "$t" >/dev/null || { fail "$t: cannot build the tree"; continue; }
  fi
  sdk=$work/sdk-$t unpacked=$work/unpacked-$t
  cmake --install "$build" --prefix "$sdk" >/dev/null || { fail "$t: cmake --install failed"; continue; }
  cmake --build "$build" --target package >/dev/null || { fail "$t: cpack failed"; continue; }
  archive=$(ls "$build"/packages/macrolib-*.tar.gz) || { fail "$t: no archive"; continue; }
  mkdir -p "$unpacked" && tar -xzf "$archive" -C "$unpacked" --strip-components=1
  echo "SDK installed in $sdk; $(basename "$archive") unpacked in $unpacked"

  src=$work/examples-$t
  cp -r examples "$src"
  [ -n "$triple" ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$sdk/share/macrolib/toolchain.cmake")
  if cmake -S "$src" -B "$work/cmake-$t" -G Ninja -DCMAKE_PREFIX_PATH="$sdk" "${toolchain[@]}" \
       -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$work/cmake-$t.log" 2>&1 &&
     cmake --build "$work/cmake-$t" >>"$work/cmake-$t.log" 2>&1; then
    ctest --test-dir "$work/cmake-$t" --output-on-failure --no-tests=error || fail "$t: the example's tests failed"
  else
    cat "$work/cmake-$t.log"
    fail "$t: the example does not build with CMake"
  fi

  mkdir -p "$work/make-$t"
  cc=${triple:+$triple-}gcc cxx=${triple:+$triple-}g++
  if ! (cd "$work/make-$t" && PKG_CONFIG_PATH="$unpacked/lib/pkgconfig" make -s -f "$src/Makefile" CC="$cc" CXX="$cxx"); then
    fail "$t: the example does not build with its Makefile"
  fi

  readelf=${triple:+$triple-}readelf nm=${triple:+$triple-}nm
  names=$(sed -n 's/^    X(\([A-Za-z_][A-Za-z0-9_]*\),.*/\1/p' "$sdk/include/macrolib.h" | paste -sd ';')
  for plugin in "$work"/cmake-$t/double.so "$work"/cmake-$t/halve.so "$work"/make-$t/double.so "$work"/make-$t/halve.so; do
    [ -f "$plugin" ] || continue
    bash "$here/tests/check_plugin_binary.sh" "$plugin" "$(basename "$plugin")" "$readelf" "$nm" \
      "$build/tests/libempty_library.so" "$max_glibc" "$names" || fail "$t: $plugin breaks the binary contract"
  done
done
[ "$status" -eq 0 ] && echo "sdk-check: ${targets[*]}: installed, built both ways, tested and checked"
exit $status
