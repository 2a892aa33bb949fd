#!/usr/bin/env bash
# The recipe of docs/developing.md for debugging a plug-in on the PC, run once in batch
# mode: macrohost runs under qemu-arm with a gdb stub, gdb-multiarch attaches,
# stops in trim1 and prints its argument.
#   gdb_recipe.sh QEMU CPU SYSROOT MACROHOST PLUGIN SOURCE_DIR
set -u
export LC_ALL=C
qemu=$1 cpu=$2 sysroot=$3 macrohost=$4 plugin=$5 sources=$6
name=' LW.b '

for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 20000))
  "$qemu" -cpu "$cpu" -L "$sysroot" -g "$port" \
    "$macrohost" call "$plugin" trim1 "$name" --in-process >/dev/null 2>&1 &
  qemu_pid=$!
  # The stub listens from the start; gdb may still come too early, so it tries
  # a few times before giving up on this port.
  for try in 1 2 3 4 5 6 7 8 9 10; do
    sleep 0.2
    kill -0 "$qemu_pid" 2>/dev/null || break
    out=$(gdb-multiarch -nx -batch \
      -ex "set sysroot $sysroot" \
      -ex "set solib-search-path $(dirname "$plugin")" \
      -ex "directory $sources" \
      -ex 'set breakpoint pending on' \
      -ex "file $macrohost" \
      -ex "target remote :$port" \
      -ex 'break trim1' \
      -ex 'continue' \
      -ex 'info args' \
      -ex 'kill' 2>&1)
    if ! grep -qE 'Connection refused|Connection timed out' <<<"$out"; then
      wait "$qemu_pid" 2>/dev/null
      if grep -qE "name = 0x[0-9a-f]+ \"$name\"" <<<"$out"; then
        echo "gdb stopped in trim1 with its argument:"
        grep -E '^(Breakpoint 1,|name = )' <<<"$out"
        exit 0
      fi
      echo "gdb attached but did not show trim1's argument \"$name\":"
      echo "$out"
      exit 1
    fi
  done
  kill "$qemu_pid" 2>/dev/null
  wait "$qemu_pid" 2>/dev/null
done
echo "could not attach gdb-multiarch to qemu-arm -g; last output:"
echo "${out:-}"
exit 1
