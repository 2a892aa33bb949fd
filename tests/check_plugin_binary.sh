#!/usr/bin/env bash
# Checks the binary contract of one built plug-in with the toolchain's own
# readelf and nm:
#   check_plugin_binary.sh PLUGIN SONAME READELF NM EMPTY_LIB MAX_GLIBC NAMES
# EMPTY_LIB is an empty shared library from the same toolchain: the plug-in's
# constructor and destructor lists may be no larger than its.  MAX_GLIBC is
# the newest glibc symbol version allowed, or "none" to skip that check.
# NAMES is the list of documented names, as CMake gives it (a;b;c).
# It reads the file with the toolchain's own tools, independently of
# macrohost check, which holds plug-ins to the same rules.
set -u
# Sorting and matching must not depend on the caller's locale.
export LC_ALL=C
plugin=$1 soname=$2 readelf=$3 nm=$4 empty=$5 max_glibc=$6 names=$7
failures=0
fail() { echo "FAIL $(basename "$plugin"): $*"; failures=$((failures + 1)); }

dynamic=$("$readelf" -dW "$plugin") || { echo "FAIL: $readelf cannot read $plugin"; exit 1; }
programs=$("$readelf" -lW "$plugin")

# On ARM, what the build attributes say the code needs: armhf devices promise
# ARMv7-A with VFPv3-D16 and nothing more (no NEON, no hardware divide),
# armel devices ARMv5TE without an FPU.  qemu runs NEON on any core, so only
# the attributes show it.
header=$("$readelf" -hW "$plugin")
if grep -qE 'Machine:[[:space:]]+ARM$' <<<"$header"; then
  attributes=$("$readelf" -AW "$plugin")
  attr() { sed -n "s/^ *$1: //p" <<<"$attributes" | head -n 1; }
  cpu=$(attr Tag_CPU_arch) fp=$(attr Tag_FP_arch) simd=$(attr Tag_Advanced_SIMD_arch) div=$(attr Tag_DIV_use)
  if grep -q 'hard-float ABI' <<<"$header"; then
    case "$cpu" in v4|v4T|v5T|v5TE|v5TEJ|v6|v6KZ|v6T2|v6K|v7) ;; *) fail "Tag_CPU_arch is '$cpu': armhf allows at most v7" ;; esac
    case "$fp" in ""|VFPv1|VFPv2|VFPv3-D16) ;; *) fail "Tag_FP_arch is '$fp': armhf allows at most VFPv3-D16" ;; esac
    case "$div" in "Allowed in v7-A with integer division extension") fail "Tag_DIV_use is '$div': armhf has no hardware divide" ;; esac
  else
    case "$cpu" in v4|v4T|v5T|v5TE) ;; *) fail "Tag_CPU_arch is '$cpu': armel allows at most v5TE" ;; esac
    [ -z "$fp" ] || fail "Tag_FP_arch is '$fp': armel has no floating-point unit"
  fi
  case "$simd" in ""|No) ;; *) fail "Tag_Advanced_SIMD_arch is '$simd': the devices have no NEON" ;; esac
fi

got=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[ "$got" = "$soname" ] || fail "SONAME is '$got', want '$soname'"

while read -r lib; do
  case "$lib" in
    libc.so.6|libm.so.6|"") ;;
    *) fail "NEEDED $lib: only libc.so.6 and libm.so.6 may be needed" ;;
  esac
done < <(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")

for tag in TEXTREL RPATH RUNPATH; do
  grep -q "($tag)" <<<"$dynamic" && fail "has $tag"
done
grep -qE '\(FLAGS\).*TEXTREL' <<<"$dynamic" && fail "has TEXTREL in FLAGS"
# glibc before 2.5 reads only DT_HASH: every plug-in carries it, as well as
# DT_GNU_HASH for the newer loaders.
grep -q '(HASH)' <<<"$dynamic" || fail "has no DT_HASH: a loader before glibc 2.5 finds none of its names"
grep -q '(GNU_HASH)' <<<"$dynamic" || fail "has no DT_GNU_HASH"
grep -qE '\((RELR|RELRSZ|RELRENT)\)' <<<"$dynamic" && fail "has DT_RELR, which older loaders do not apply"
grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "not linked with -z now"
grep -q 'GNU_RELRO' <<<"$programs" || fail "no GNU_RELRO segment (-z relro)"
stack=$(grep 'GNU_STACK' <<<"$programs")
[ -n "$stack" ] || fail "no GNU_STACK header: the stack would be executable"
grep -qE 'GNU_STACK.* RWE ' <<<"$stack" && fail "executable stack"

want_exports=$(tr ';' '\n' <<<"$names" | sort | tr '\n' ' ' | sed 's/ $//')
defined=$("$nm" -D --defined-only "$plugin")
exports=$(awk '{print $NF}' <<<"$defined" | sed 's/@.*//' | sort | tr '\n' ' ' | sed 's/ $//')
[ "$exports" = "$want_exports" ] || fail "exports '$exports', want exactly '$want_exports'"
while read -r _ type name; do
  case "$type" in
    T) ;;
    *) fail "exported $name has type $type: only functions may be exported" ;;
  esac
done <<<"$defined"

# The plug-in's calls of its own functions are bound at link time: a
# relocation by name would let a symbol of the host or of another plug-in
# take their place, and costs a lookup on every call.
while read -r name; do
  grep -qx "$name" <<<"${want_exports// /$'\n'}" &&
    fail "reaches its own $name through a dynamic relocation: link with -Bsymbolic"
done < <("$readelf" -rW "$plugin" | awk '$1 ~ /^[0-9a-f]+$/ && NF >= 5 {print $5}' | sed 's/@.*//' | sort -u)

while read -r name; do
  base=${name%%@*}
  case "$base" in
    __cxa_finalize) ;;
    _Z*|__cxa_*|__gxx_*|_Unwind_*|__aeabi_atexit|__aeabi_unwind_cpp_pr*)
      fail "imports $name from the C++ runtime or libgcc_s" ;;
  esac
  case "$name" in
    *@GLIBCXX*|*@CXXABI*|*@GCC_*) fail "imports $name from the C++ runtime or libgcc_s" ;;
  esac
done < <("$nm" -D --undefined-only "$plugin" | awk '{print $NF}')

if [ "$max_glibc" != none ]; then
  while read -r version; do
    newest=$(printf '%s\n%s\n' "$version" "$max_glibc" | sort -V | tail -n 1)
    [ "$newest" = "$max_glibc" ] || fail "needs $version, newer than $max_glibc"
  done < <("$readelf" -VW "$plugin" | grep -oE 'Name: GLIBC_[0-9.]+' | sed 's/Name: //' | sort -u)
fi

section_size() {
  local hex
  hex=$("$readelf" -SW "$1" | awk -v s="$2" '{for (i = 1; i <= NF; i++) if ($i == s) {print $(i + 4); exit}}')
  echo $((16#${hex:-0}))
}
for s in .init_array .fini_array; do
  mine=$(section_size "$plugin" "$s")
  base=$(section_size "$empty" "$s")
  [ "$mine" -le "$base" ] || fail "$s holds $mine bytes, an empty library $base: the plug-in runs code of its own at load or unload"
done

if [ "$failures" -gt 0 ]; then
  echo "$(basename "$plugin"): $failures binary check(s) failed"
  exit 1
fi
echo "$(basename "$plugin"): soname, needed libraries, hash tables, exports, own calls bound at link time, imports, versions, hardening and load-time code all as documented"
