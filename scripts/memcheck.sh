#!/usr/bin/env bash
# Runs the native suite once under valgrind memcheck; any error fails.
# The end-to-end cases run macrohost itself under valgrind, but for those
# whose plug-ins fault on purpose.  The exhaustive
# checks are left out: under valgrind they would take hours.
set -uo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
build=build/native
[ -f "$build/CMakeCache.txt" ] || { echo "memcheck: build the native preset first" >&2; exit 2; }

options="--error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --track-origins=yes"
status=0
# The toolchain matrix is a script that builds with other compilers; what
# it runs of this tree is macrohost, which the end-to-end cases cover.
ctest --test-dir "$build" -T memcheck -LE 'exhaustive|e2e|matrix' --output-on-failure \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite MemoryCheckCommandOptions="$options" || status=1
# The cases whose plug-ins fault on purpose are left out: valgrind rightly
# reports their stray accesses.
MACROHOST_WRAPPER="valgrind -q $options" ctest --test-dir "$build" -L e2e -LE faults --output-on-failure || status=1
exit $status
