#!/usr/bin/env bash
# Ordinary builds of a sound plug-in, and of harmful ones, with every
# toolchain and flag set that Debian 12 packages for the target, held to
# what `macrohost check` says of each:
#   toolchain_matrix.sh TARGET SOURCE_DIR MACROHOST_COMMAND...
# TARGET is native, armhf or armel.  The plug-in is plain C and C++ built
# as an author would without the SDK's CMake rules: the tree's macro and
# support sources, the documented link flags and an export list, no link
# script.  Each sound build, stripped both ways too, must pass; each
# harmful one (a counter in a support function, a system call of its own,
# a constructor) must fail naming its rule.  The toolchains are installed
# by scripts/setup.sh.
set -u
export LC_ALL=C
target=$1 src=$2
shift 2
macrohost=("$@")

case $target in
native) triple= ; clangTarget= ;;
armhf) triple=arm-linux-gnueabihf ; clangTarget="--target=arm-linux-gnueabihf" ;;
armel) triple=arm-linux-gnueabi ; clangTarget="--target=arm-linux-gnueabi -march=armv5te -mfloat-abi=soft" ;;
*) echo "toolchain_matrix: unknown target $target" >&2; exit 2 ;;
esac
prefix=${triple:+$triple-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each toolchain: a name, its C and C++ compilers and its link option.
toolchains=(
  "gcc-12|${prefix}gcc-12|${prefix}g++-12|"
  "gcc-11|${prefix}gcc-11|${prefix}g++-11|"
  "gcc-12-gold|${prefix}gcc-12|${prefix}g++-12|-fuse-ld=gold"
  "clang-14-bfd|clang-14 $clangTarget|clang++-14 $clangTarget|-fuse-ld=bfd"
  "clang-14-lld|clang-14 $clangTarget|clang++-14 $clangTarget|-fuse-ld=lld"
)
flagSets=("-O0" "-O2" "-O3" "-Os" "-O2 -flto" "-O2 -fno-plt")
case $target in
native) flagSets+=("-O2 -fcf-protection=full") ;;
*) flagSets+=("-O2 -marm" "-O2 -mthumb") ;;
esac

missing=()
for t in "${toolchains[@]}"; do
  IFS='|' read -r _ cc cxx _ <<<"$t"
  for tool in "${cc%% *}" "${cxx%% *}"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
done
for tool in "${prefix}strip" ld.lld "${prefix}ld.gold"; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "FAIL: missing ${missing[*]}: scripts/setup.sh installs them"
  exit 1
fi

# The export list, from the header's one list of the documented names.
{
  echo "{ global:"
  printf '#include "macrolib_lists.def"\n#define NAME(name, type) name;\nMACROLIB_DOCUMENTED_NAMES(NAME)\n' |
    cpp -P -I"$src/macrolib/include" -
  echo "local: *; };"
} >"$work/exports.map"

include=(-I"$src/macrolib/include" -include macrolib.h -fPIC -fvisibility=hidden -g)
cxxOnly=(-fno-exceptions -fno-rtti -fno-threadsafe-statics)
link=(-shared -Wl,--version-script="$work/exports.map" -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack
  -Wl,-Bsymbolic -Wl,--hash-style=both -nodefaultlibs)
libs=(-lm -lc -lgcc)

# build NAME TOOLCHAIN FLAGS VARIANT: NAME.so, or NAME.log on failure.
#   sound    the macro and the whole support library
#   counter  RGBGray counts its calls (colour_faults.c for colour.cpp)
#   syscall  macro_main makes a system call with an instruction of its own
#   ctor     a constructor of its own
build() {
  local name=$1 toolchain=$2 flags=$3 variant=$4
  local cc cxx ld dir=$work/$name
  IFS='|' read -r _ cc cxx ld <<<"$toolchain"
  mkdir -p "$dir"
  local defines=() sources=(trim device colour draw divide)
  case $variant in
  counter) defines=(-DFAULT_STATE_COUNT) sources=(trim device draw divide) ;;
  syscall) defines=(-DFAULT_SYSCALL) ;;
  ctor) defines=(-DFAULT_CONSTRUCTOR) ;;
  esac
  {
    # shellcheck disable=SC2086
    $cc $flags "${include[@]}" "${defines[@]}" -c "$src/tests/validator/fault_macro.c" -o "$dir/macro.o" &&
      for s in "${sources[@]}"; do
        extra=()
        [ "$s" = colour ] && extra=(-fno-math-errno)
        # shellcheck disable=SC2086
        $cxx $flags "${include[@]}" "${cxxOnly[@]}" "${extra[@]}" -c "$src/macrolib/src/$s.cpp" -o "$dir/$s.o" || exit 1
      done &&
      if [ "$variant" = counter ]; then
        # shellcheck disable=SC2086
        $cc $flags "${include[@]}" "${defines[@]}" -c "$src/tests/validator/colour_faults.c" -o "$dir/colour.o"
      fi &&
      # shellcheck disable=SC2086
      $cc $flags $ld "${link[@]}" -Wl,-soname,"$name.so" -o "$work/$name.so" "$dir"/*.o "${libs[@]}" &&
      if [ "$variant" = counter ]; then "${prefix}strip" --strip-all "$work/$name.so"; fi
  } >"$work/$name.log" 2>&1 && rm -f "$work/$name.log"
}

# The builds: NAME|TOOLCHAIN|FLAGS|VARIANT|WANT, WANT "pass" or the title of
# the rule that must fail.
plan=()
for t in "${toolchains[@]}"; do
  tname=${t%%|*}
  for f in "${flagSets[@]}"; do
    plan+=("$tname${f// /}|$t|$f|sound|pass")
  done
  plan+=("$tname-counter|$t|-O2|counter|static state")
  plan+=("$tname-syscall|$t|-O2|syscall|system-call instructions")
  plan+=("$tname-ctor|$t|-O2|ctor|load-time code")
done

# As many builds at once as there are processors.
for p in "${plan[@]}"; do
  IFS='|' read -r name tn tcc tcxx tld flags variant _ <<<"$p"
  build "$name" "$tn|$tcc|$tcxx|$tld" "$flags" "$variant" &
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n; done
done
wait

failed=0
verdict() { # NAME WANT OUTPUT STATUS
  local name=$1 want=$2 out=$3 status=$4
  if [ "$want" = pass ]; then
    if [ "$status" -eq 0 ] && ! grep -q '^FAIL' <<<"$out"; then return 0; fi
    echo "FAIL: $name: check refused a sound build (exit $status):"
  else
    if [ "$status" -eq 1 ] && grep -q "^FAIL $want:" <<<"$out"; then return 0; fi
    echo "FAIL: $name: check did not fail $want (exit $status):"
  fi
  grep -E '^(FAIL|warn)|^ {7}' <<<"$out" | head -12
  failed=1
  return 1
}

check() { # NAME WANT FILE
  local name=$1 want=$2 file=$3 out status
  out=$("${macrohost[@]}" check "$file" --seed 1 --timeout 60 2>&1)
  status=$?
  verdict "$name" "$want" "$out" "$status" && echo "ok   $name ($want)"
}

for p in "${plan[@]}"; do
  IFS='|' read -r name _ _ _ _ flags variant want <<<"$p"
  if [ -f "$work/$name.log" ]; then
    # LTO with clang and the BFD linker goes through LLVM's linker
    # plug-in, which crashes for ARM in Debian 12: a link that fails there
    # is the toolchain's, no verdict.
    if [[ $name == clang-14-bfd* && $flags == *-flto* ]] && grep -q "linker command failed" "$work/$name.log"; then
      echo "skip $name: the BFD linker's LLVM plug-in fails: $(grep -m1 'error' "$work/$name.log")"
      continue
    fi
    echo "FAIL: $name: the build failed:"
    head -20 "$work/$name.log"
    failed=1
    continue
  fi
  check "$name" "$want" "$work/$name.so"
  # The sound -O2 build stripped as packaging strips.
  if [ "$variant" = sound ] && [ "$flags" = "-O2" ]; then
    for how in --strip-all --strip-unneeded; do
      mkdir -p "$work/$how"
      cp "$work/$name.so" "$work/$how/$name.so"
      "${prefix}strip" "$how" "$work/$how/$name.so"
      check "$name $how" pass "$work/$how/$name.so"
    done
  fi
done
exit $failed
