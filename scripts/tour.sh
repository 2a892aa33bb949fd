#!/usr/bin/env bash
# A short tour of the plug-ins through macrohost: builds them, then runs the
# rowshift macro on a 105-word table, the mixsum macro on 1 and 2, a traced
# xWriteLocal, DrawPiex at depths 16 and 8, and, natively, a small scene drawn
# at depths 16 and 8 into build/native/scene-16.png and scene-8.png.
#   scripts/tour.sh          the native build
#   scripts/tour.sh armhf    the armhf build, under qemu-arm
# Installs what is missing first.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
preset=${1:-native}
case "$preset" in
  native|armhf|armel) ;;
  *) echo "usage: $0 [native|armhf|armel]" >&2; exit 2 ;;
esac

scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target macrohost rowshift mixsum >/dev/null

b=build/$preset
# How the build runs its target programs: under qemu-arm with the sandbox's
# observer on ARM.
run=()
source "$b/target.env"
show() {
  local line="\$" a
  for a in "${run[@]}" "$b/bin/macrohost" "$@"; do
    case "$a" in *" "*) line+=" \"$a\"" ;; *) line+=" $a" ;; esac
  done
  printf '\n%s\n' "$line"
  "${run[@]}" "$b/bin/macrohost" "$@"
}
show run "$b/plugins/rowshift.so" --mem t=u16:1..105 --word3 @t --before
show run "$b/plugins/mixsum.so" --mem in=u16:1,2 --mem out=u32:0 --head 0,0,@in,0 --word3 @out
show call "$b/plugins/rowshift.so" xWriteLocal " LW.b " 1 2 3 4
show call "$b/plugins/rowshift.so" DrawPiex 1 2 3 4 30 120 0,1,0xFF0000 0,0xFF0000,0x0000FF --depth 16
show call "$b/plugins/rowshift.so" DrawPiex 1 2 3 4 30 120 0,1,0xFF0000 0,0xFF0000,0x0000FF --depth 8

# What the drawing calls put on the screen, at depth 16 and at depth 8 (the
# PC build draws; docs/ holds the pictures docs/macrohost.md shows).
if [ "$preset" = native ]; then
  cmake --build --preset native --target macrohost >/dev/null
  for depth in 16 8; do
    show draw "$b/plugins/rowshift.so" docs/scene.txt --png "$b/scene-$depth.png" --size 520x200 --depth "$depth" \
      --mem pts=u32:410,110,510,110,510,180,460,150,410,180 | grep -E '^(\$ |wrote )'
  done
fi
