#!/usr/bin/env bash
# Writes or checks the ABI baseline of the armhf plug-ins.
#   scripts/abi-baseline.sh dump PLUGIN OUT   write the ABI of PLUGIN to OUT
#   scripts/abi-baseline.sh check PLUGIN BASE compare PLUGIN with BASE
#   scripts/abi-baseline.sh update            rebuild armhf and rewrite abi/
# The plug-in needs its debug info (the presets build RelWithDebInfo).
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")/.." && pwd)

dump() {
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs \
    --headers-dir "$here/macrolib/include" --drop-private-types \
    --out-file "$2" "$1"
}

case "${1:-}" in
  dump)
    dump "$2" "$3" ;;
  check)
    plugin=$2 base=$3
    current=$(mktemp --suffix=.abi)
    trap 'rm -f "$current"' EXIT
    dump "$plugin" "$current"
    status=0
    abidiff --no-show-locs "$base" "$current" || status=$?
    if [ "$status" -ne 0 ]; then
      echo "abidiff: $(basename "$plugin") differs from $(basename "$base") (status $status)."
      echo "If the change is on purpose, run scripts/abi-baseline.sh update and commit abi/ with it."
      exit 1
    fi
    echo "$(basename "$plugin"): ABI matches $(basename "$base")" ;;
  update)
    cd "$here"
    cmake --preset armhf >/dev/null
    cmake --build --preset armhf --target rowshift mixsum
    for p in rowshift mixsum; do
      dump "build/armhf/plugins/$p.so" "abi/$p.armhf.abi"
      echo "wrote abi/$p.armhf.abi"
    done ;;
  *)
    echo "usage: $0 dump PLUGIN OUT | check PLUGIN BASELINE | update" >&2
    exit 2 ;;
esac
