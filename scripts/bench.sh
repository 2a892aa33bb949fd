#!/usr/bin/env bash
# Builds the benchmarks, optimised as the release presets build the plug-ins,
# and prints their figures:
#   scripts/bench.sh [native|armhf|armel]...            the timed benchmarks
#   scripts/bench.sh --count [native|armhf|armel]...    the instruction counts
# (default: native).  Timed: for each target, every support_bench row as the
# median of five runs, with its ratio to its contract baseline, then each
# plug-in's stripped size and load time against the empty plug-in.  The ARM
# targets run under qemu-arm, so their times are the emulator's, not a
# device's: nothing fails on a time.  Counted: bench/count.sh for each
# target, the instructions of one call of every row under qemu-arm's
# counter (valgrind on the PC), each beside its mark and its budget; exits
# non-zero when a row is over either.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."

count=0
if [ "${1:-}" = --count ]; then
  count=1
  shift
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(native)
presets=()
for target in "${targets[@]}"; do
  case "$target" in
    native) presets+=(bench) ;;
    armhf|armel) presets+=("bench-$target") ;;
    *) echo "bench: unknown target '$target' (native, armhf or armel)" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
for target in "${targets[@]}"; do
  [ "$target" = native ] || scripts/target-packages.sh "$target"
done
status=0
for preset in "${presets[@]}"; do
  echo "--- $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
  if [ "$count" = 1 ]; then
    bench/count.sh "build/$preset" || status=$?
    continue
  fi
  # Only the medians: means, deviations and variation coefficients of five
  # runs would triple the table.
  cmake --build --preset "$preset" --target bench_report |
    grep -vE '^\[|_(mean|stddev|cv) '
done
exit "$status"
