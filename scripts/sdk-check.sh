#!/usr/bin/env bash
# Holds the SDK to what it promises a macro author, for each target:
#   scripts/sdk-check.sh [PRESET]...    (native, armhf, armel or their release-
#                                        presets; default: the first three)
# For each target it installs the SDK of the target's build into a temporary
# prefix, and makes its packages; unpacks the .deb and the archive elsewhere;
# builds the example that the SDK carries with CMake against the .deb's SDK
# and runs its tests (ARM under qemu-arm, with no emulator named by hand);
# builds it with the Makefile and pkg-config against the archive; holds every
# plug-in so made against the binary contract; and tries what an author gets
# wrong: the wrong compiler, a macro without the header, a macro with state,
# an object without -fPIC, a toolchain file added to a configured folder, no
# build type.  Then it checks that the packages of the targets install side
# by side, that apt accepts them, and that every link of the installed
# documents stays within the SDK.  Nothing of this checkout is on an include
# or module path of those builds.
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
debs=()

# expect_failure WHAT REGEX COMMAND...: the command must fail, saying REGEX.
expect_failure() {
  local what=$1 regex=$2
  shift 2
  local out
  if out=$("$@" 2>&1); then
    fail "$what: succeeded, but must fail"
  # CMake folds its messages over lines.
  elif ! tr -s ' \n' '  ' <<<"$out" | grep -qE -- "$regex"; then
    echo "$out" | tail -n 20
    fail "$what: failed without saying '$regex'"
  else
    echo "ok: $what"
  fi
}

# Every relative link of the Markdown files under a folder stays there.
check_links() {
  local root=$1 doc link target
  while IFS= read -r doc; do
    while IFS= read -r link; do
      link=${link%%#*}
      [ -n "$link" ] || continue
      target=$(cd "$(dirname "$doc")" && realpath -m "$link")
      case "$target" in
        "$root"/*) [ -e "$target" ] || fail "$doc links to $link, which is not there" ;;
        *) fail "$doc links to $link, outside the SDK" ;;
      esac
    done < <(grep -oE '\]\([^)]+\)' "$doc" | sed -E 's/^\]\((.*)\)$/\1/' | grep -vE '^[a-z]+:')
  done < <(find "$root" -name '*.md')
}

declare -A plugin_of=() sdk_of=() pc_macrohost_of=()
for t in "${targets[@]}"; do
  toolchain=()
  case "${t#release-}" in
    native|release) triple= max_glibc=none ;;
    armhf) triple=arm-linux-gnueabihf max_glibc=GLIBC_2.4 ;;
    armel) triple=arm-linux-gnueabi max_glibc=GLIBC_2.4 ;;
    *) echo "sdk-check: unknown preset '$t' (native, armhf, armel or their release- presets)" >&2; exit 2 ;;
  esac
  target=${t#release-}
  [ "$target" = release ] && target=native
  echo "--- $t"
  build=build/$t
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset "$t" >/dev/null && cmake --build --preset "$t" >/dev/null || { fail "$t: cannot build the tree"; continue; }
  fi
  prefix=$work/prefix-$t unpacked=$work/unpacked-$t debroot=$work/deb-$t
  cmake --install "$build" --prefix "$prefix" >/dev/null || { fail "$t: cmake --install failed"; continue; }
  rm -rf "$build/packages"
  cmake --build "$build" --target package >/dev/null || { fail "$t: cpack failed"; continue; }
  archive=$(ls "$build"/packages/macrolib-*.tar.gz) || { fail "$t: no archive"; continue; }
  deb=$(ls "$build"/packages/macrolib-*-dev_*.deb) || { fail "$t: no .deb"; continue; }
  debs+=("$deb")
  mkdir -p "$unpacked" && tar -xzf "$archive" -C "$unpacked" --strip-components=1
  dpkg-deb -x "$deb" "$debroot"
  sdk=$debroot/usr/lib/macrolib/$target
  [ -f "$sdk/lib/cmake/macrolib/macrolibConfig.cmake" ] || { fail "$t: $(basename "$deb") holds no SDK in /usr/lib/macrolib/$target"; continue; }
  echo "SDK installed in $prefix; $(basename "$archive") unpacked in $unpacked; $(basename "$deb") in $debroot"
  # The package's commands on PATH and its module where the target's
  # pkg-config looks.
  command=macrohost
  [ "$target" = native ] || command=macrohost-$target
  "$debroot/usr/bin/$command" check --list-rules >/dev/null || fail "$t: $command on PATH does not run"
  multiarch=${triple:-$(gcc -print-multiarch)}
  pc_flags=$(PKG_CONFIG_LIBDIR="$debroot/usr/lib/$multiarch/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$debroot" \
    pkg-config --cflags macrolib) || fail "$t: no macrolib module in /usr/lib/$multiarch/pkgconfig"
  [ -f "$debroot/usr/lib/macrolib/$target/include/macrolib.h" ] && grep -q -- "-I$debroot/usr/lib/macrolib/$target/include" <<<"$pc_flags" ||
    fail "$t: the module in /usr/lib/$multiarch/pkgconfig does not name the SDK's headers ($pc_flags)"
  if [ -n "$triple" ] && [ "$(readlink "$debroot/usr/bin/$triple-pkg-config")" != pkgconf ]; then
    fail "$t: no $triple-pkg-config"
  fi
  check_links "$(realpath "$prefix")"

  # The example the SDK carries, built as an author builds it.
  src=$work/examples-$t
  cp -r "$sdk/share/doc/macrolib/examples" "$src"
  [ -n "$triple" ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$sdk/share/macrolib/toolchain.cmake")
  if cmake -S "$src" -B "$work/cmake-$t" -G Ninja -DCMAKE_PREFIX_PATH="$sdk" "${toolchain[@]}" \
       -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$work/cmake-$t.log" 2>&1 &&
     cmake --build "$work/cmake-$t" >>"$work/cmake-$t.log" 2>&1; then
    grep -q "no build type given; plug-ins build optimised with debug information" "$work/cmake-$t.log" ||
      fail "$t: no word of the build type the SDK chose"
    ctest --test-dir "$work/cmake-$t" --output-on-failure --no-tests=error || fail "$t: the example's tests failed"
    plugin_of[$target]=$(find "$work/cmake-$t" -name double.so | head -n 1)
    sdk_of[$target]=$sdk pc_macrohost_of[$target]=$debroot/usr/bin/$command
  else
    cat "$work/cmake-$t.log"
    fail "$t: the example does not build with CMake"
  fi

  mkdir -p "$work/make-$t"
  cc=${triple:+$triple-}gcc cxx=${triple:+$triple-}g++ nm=${triple:+$triple-}nm
  if ! (cd "$work/make-$t" && PKG_CONFIG_PATH="$unpacked/lib/pkgconfig" make -s -f "$src/Makefile" CC="$cc" CXX="$cxx" NM="$nm"); then
    fail "$t: the example does not build with its Makefile"
  fi
  # Its tests through the test kit's module, run as the Makefile runs them.
  if ! (cd "$work/make-$t" && PKG_CONFIG_PATH="$unpacked/lib/pkgconfig" make -s -f "$src/Makefile" CC="$cc" CXX="$cxx" NM="$nm" test >"$work/make-test-$t.log" 2>&1); then
    cat "$work/make-test-$t.log"
    fail "$t: the example's tests do not build or pass with its Makefile"
  fi

  readelf=${triple:+$triple-}readelf
  names=$(paste -sd ';' "$sdk/share/macrolib/documented-names")
  cmp -s "$sdk/include/macrolib.h" "$here/macrolib/include/macrolib.h" ||
    fail "$t: the installed macrolib.h is not the tree's"
  for plugin in "$work"/cmake-$t/double.so "$work"/cmake-$t/halve.so "$work"/make-$t/double.so "$work"/make-$t/halve.so; do
    [ -f "$plugin" ] || continue
    bash "$here/tests/check_plugin_binary.sh" "$plugin" "$(basename "$plugin")" "$readelf" "$nm" \
      "$build/tests/libempty_library.so" "$max_glibc" "$names" || fail "$t: $plugin breaks the binary contract"
  done
  [ -n "$(${readelf} -SW "$work/cmake-$t/double.so" | grep -E '\.debug_info')" ] ||
    fail "$t: with no build type, the plug-in has no debug information"

  # What an author gets wrong, in both routes.
  pc=(env PKG_CONFIG_PATH="$unpacked/lib/pkgconfig")
  cflags=$("${pc[@]}" pkg-config --cflags macrolib) libs=$("${pc[@]}" pkg-config --libs macrolib)
  bad=$work/bad-$t
  mkdir -p "$bad"
  printf 'int32_t macro_main(MacroHead h, uintptr_t a, uintptr_t b, uintptr_t c)\n{ (void)h; (void)a; (void)b; (void)c; return 0; }\n' >"$bad/noinclude.c"
  printf '#include "macrolib.h"\nint32_t macro_main(MacroHead h, uintptr_t a, uintptr_t b, uintptr_t c)\n{ static int calls; (void)h; (void)a; (void)b; (void)c; return ++calls; }\n' >"$bad/state.c"
  printf '#include "macrolib.h"\nint32_t macro_main(int word)\n{ return word; }\n' >"$bad/signature.c"
  printf '#include "macrolib.h"\nstatic const char text[] = "x";\nint32_t macro_main(MacroHead h, uintptr_t a, uintptr_t b, uintptr_t c)\n{ (void)h; (void)a; (void)b; (void)c; return (int32_t)(uintptr_t)text; }\n' >"$bad/nopic.c"
  other=gcc
  [ -z "$triple" ] && other=arm-linux-gnueabihf-gcc
  # shellcheck disable=SC2086
  expect_failure "$t: the wrong compiler with the .pc" "#error .*this macrolib.h is the $target SDK's" \
    $other $cflags -shared -o "$bad/wrong.so" "$here/examples/halve.c" $libs
  # shellcheck disable=SC2086
  expect_failure "$t: a wrong macro_main in C" "conflicting types for .macro_main" \
    $cc $cflags -shared -o "$bad/signature.so" "$bad/signature.c" $libs
  # shellcheck disable=SC2086
  expect_failure "$t: a macro with state, with the .pc" "a macro keeps no state between calls" \
    $cc $cflags -shared -o "$bad/state.so" "$bad/state.c" $libs -Wl,-soname,state.so
  cxxflags=$("${pc[@]}" pkg-config --variable=cxxflags macrolib)
  # shellcheck disable=SC2086
  expect_failure "$t: a macro that allocates, with the .pc" "the macro allocates memory" \
    $cxx $cflags $cxxflags -shared -o "$bad/allocating.so" "$here/tests/fixtures/allocating.cpp" $libs -Wl,-soname,allocating.so
  # shellcheck disable=SC2086
  if $cc $cflags -shared -o "$bad/noinclude.so" "$bad/noinclude.c" $libs -Wl,-soname,noinclude.so &&
     bash "$here/tests/check_plugin_binary.sh" "$bad/noinclude.so" noinclude.so "$readelf" "$nm" \
       "$build/tests/libempty_library.so" "$max_glibc" "$names" >/dev/null; then
    echo "ok: $t: a C macro without the include exports macro_main"
  else
    fail "$t: a C macro without the include does not export what it must"
  fi
  # shellcheck disable=SC2086
  expect_failure "$t: an object without -fPIC" "relocation|dynamic relocations|-fPIC" \
    bash -c "$cc -c -fno-PIC -I$sdk/include -include macrolib.h -o '$bad/nopic.o' '$bad/nopic.c' && $cc -shared -o '$bad/nopic.so' '$bad/nopic.o' $libs"
  mkdir -p "$bad/cmake"
  cp "$src/CMakeLists.txt" "$bad/cmake/" && cp "$bad/state.c" "$bad/cmake/halve.c" && cp "$src/double.cpp" "$src/double_test.cpp" "$src/host.c" "$bad/cmake/"
  expect_failure "$t: a macro with state, with CMake" "a macro keeps no state between calls" \
    bash -c "cmake -S '$bad/cmake' -B '$bad/cmake/build' -G Ninja -DCMAKE_PREFIX_PATH='$sdk' ${toolchain[*]} >/dev/null && cmake --build '$bad/cmake/build'"
  mkdir -p "$bad/cxx-only"
  sed 's/LANGUAGES C CXX/LANGUAGES CXX/' "$src/CMakeLists.txt" >"$bad/cxx-only/CMakeLists.txt"
  cp "$src/double.cpp" "$src/double_test.cpp" "$src/halve.c" "$bad/cxx-only/"
  expect_failure "$t: a C source in a C++ project" "halve.c is a C source, but the project does not enable C" \
    cmake -S "$bad/cxx-only" -B "$bad/cxx-only/build" -G Ninja -DCMAKE_PREFIX_PATH="$sdk" "${toolchain[@]}"
  if [ -n "$triple" ]; then
    fresh=$work/fresh-$t
    expect_failure "$t: no toolchain file" "configure with -DCMAKE_TOOLCHAIN_FILE=" \
      cmake -S "$src" -B "$fresh" -G Ninja -DCMAKE_PREFIX_PATH="$sdk"
    expect_failure "$t: the toolchain file added later" "configure in a new build folder, or again with --fresh" \
      cmake -S "$src" -B "$fresh" -G Ninja -DCMAKE_PREFIX_PATH="$sdk" "${toolchain[@]}"
    cmake --fresh -S "$src" -B "$fresh" -G Ninja -DCMAKE_PREFIX_PATH="$sdk" "${toolchain[@]}" >/dev/null ||
      fail "$t: --fresh does not mend the folder"
    # The emulator that cannot start is the tool's failure (2), said so
    # before it starts, not the plug-in's (1).
    code=$( (ulimit -v 1000000; "$sdk/bin/macrohost" --help >/dev/null 2>"$work/wrapper-$t.err"); echo $?)
    if [ "$code" = 2 ] && grep -q "the limit of address space is 1000000 KiB (ulimit -v)" "$work/wrapper-$t.err"; then
      echo "ok: $t: bin/macrohost under ulimit -v says what qemu-arm needs"
    else
      cat "$work/wrapper-$t.err"
      fail "$t: bin/macrohost under ulimit -v: exit $code"
    fi
  fi
done

# One check run over the plug-ins of every target, from the PC's installed
# macrohost: each goes to its own target's, and one report comes back.
if [ -n "${plugin_of[native]:-}" ] && [ ${#plugin_of[@]} -gt 1 ]; then
  mkdir -p "$work/sdks"
  for target in "${!sdk_of[@]}"; do
    ln -sfn "${sdk_of[$target]}" "$work/sdks/$target"
  done
  others=$(( ${#plugin_of[@]} - 1 ))
  if MACROHOST_SDK_ROOT=$work/sdks "${pc_macrohost_of[native]}" check --seed 11 "${plugin_of[@]}" >"$work/batch.log" 2>&1; then
    if [ "$(grep -c '^ok   target: arm[a-z]*, checked by the arm[a-z]* macrohost$' "$work/batch.log")" -eq "$others" ] &&
       [ "$(grep -c '^ok   DrawPiex: ' "$work/batch.log")" -eq ${#plugin_of[@]} ]; then
      echo "ok: one check over ${!plugin_of[*]}"
    else
      cat "$work/batch.log"
      fail "one check over ${!plugin_of[*]} did not check each with its own macrohost"
    fi
  else
    cat "$work/batch.log"
    fail "one check over ${!plugin_of[*]} failed"
  fi
fi

# A tree built only in part (as the tour builds it) installs nothing.
partial=$work/partial
if cmake -S . -B "$partial" -G Ninja >/dev/null 2>&1 && cmake --build "$partial" --target rowshift >/dev/null 2>&1; then
  expect_failure "an install of a tree built in part" "is not fully built, so nothing was installed" \
    cmake --install "$partial" --prefix "$work/partial-prefix"
  [ -z "$(find "$work/partial-prefix" -type f 2>/dev/null)" ] || fail "a half-built tree installed some files"
else
  fail "cannot configure a tree to build in part"
fi

# The packages of different targets install side by side (two builds of
# one target, armhf and release-armhf say, are the same package), and apt
# takes each with what it needs.
declare -A first_of=()
for d in "${debs[@]}"; do
  name=$(dpkg-deb -f "$d" Package)
  [ -n "${first_of[$name]:-}" ] || first_of[$name]=$d
done
if [ ${#first_of[@]} -gt 1 ]; then
  files=$(for d in "${first_of[@]}"; do dpkg-deb -c "$d" | awk '$1 !~ /^d/ {print $6}'; done | sort | uniq -d)
  [ -z "$files" ] || fail "the packages share files: $(head -n 3 <<<"$files")"
fi
if command -v apt-get >/dev/null; then
  for d in "${debs[@]}"; do
    apt-get install -s "$(realpath "$d")" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get will not install $(basename "$d")"; }
  done
fi
[ "$status" -eq 0 ] && echo "sdk-check: ${targets[*]}: installed, packaged, built both ways, tested and checked"
exit $status
