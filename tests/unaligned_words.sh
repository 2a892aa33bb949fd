#!/usr/bin/env bash
# An ldm from an address that is not word-aligned, which every ARM core
# refuses in hardware: qemu-user raises SIGBUS; a booted kernel
# (MACRO_DEVICE set) does what /proc/cpu/alignment says, by default the
# fix-up, which loads the words and counts the access under "Multi".
#   unaligned_words.sh 'RUN' MACROHOST MISBEHAVING.SO
set -uo pipefail
read -r -a run <<<"$1"
macrohost=$2 plugin=$3
fail() { echo "unaligned_words: $*" >&2; exit 1; }
multi() { sed -n 's/^Multi:[[:space:]]*\([0-9]*\).*/\1/p' /proc/cpu/alignment; }

mode=signal
if [ -n "${MACRO_DEVICE:-}" ]; then
  [ -r /proc/cpu/alignment ] || fail "no /proc/cpu/alignment on the booted kernel"
  grep -Eq '^User faults:[[:space:]]*[2367] ' /proc/cpu/alignment && mode=fixup
  before=$(multi)
fi
out=$("${run[@]}" "$macrohost" run "$plugin" --head 30 --mem t=u8:0,1,0,0,0,2,0,0,0 --word3 @t 2>&1)
status=$?
if [ $mode = fixup ]; then
  [ $status -eq 0 ] && grep -q '^result: 3$' <<<"$out" || fail "the kernel fixes the access up, but: (exit $status) $out"
  after=$(multi)
  [ "$after" -gt "$before" ] || fail "the kernel's Multi count stayed at $before"
  echo "fixed up by the kernel: Multi $before -> $after"
else
  [ $status -eq 1 ] && grep -q "crashed with SIGBUS (bus error), inside block 't' (offset 1 of 9 bytes)" <<<"$out" ||
    fail "want SIGBUS at offset 1 of block t, got: (exit $status) $out"
fi
