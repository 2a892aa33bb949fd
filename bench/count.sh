#!/usr/bin/env bash
# Counts the instructions of one call of each exported function of the
# plug-ins, and of one load, in a built bench preset, and judges them:
#   bench/count.sh [--as-budgets] BUILD [BUDGETS]
# BUILD is a bench build (build/bench, build/bench-armhf, build/bench-armel);
# BUDGETS is bench/count-budgets.txt unless given.  --as-budgets prints the
# counts as lines of a budgets file instead, and judges nothing.
#
# Each case runs twice in a clean environment, making N calls and making
# none: one call costs the difference over N, so that loading and start-up
# cancel out.  ARM code is counted under qemu-arm with bench/insn_count.c,
# x86-64 code by valgrind (cachegrind, no cache model).  The counts repeat
# exactly from run to run: this is no timing.
#
# A row fails when it is over its mark (its ratio to what it is measured
# against), or when its count is more than 2% over its budget for this
# target.  Exit status: 0 all within, 1 a row failed, 2 the counting itself
# failed.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
as_budgets=0
if [ "${1:-}" = --as-budgets ]; then
  as_budgets=1
  shift
fi
build=${1:?usage: bench/count.sh [--as-budgets] BUILD [BUDGETS]}
budgets=${2:-$here/count-budgets.txt}
env_file=$build/bench/count.env
if [ ! -f "$env_file" ]; then
  echo "count: $build is not a built bench preset (no bench/count.env)" >&2
  exit 2
fi
# shellcheck source=/dev/null
. "$env_file"
if [ ! -x "${count_runner[0]}" ]; then
  echo "count: cannot run ${count_runner[0]}: install the Debian package" \
       "$([ "$count_target" = native ] && echo valgrind || echo qemu-user)" >&2
  exit 2
fi
if [ "$as_budgets" = 0 ] && [ ! -f "$budgets" ]; then
  echo "count: no budgets file $budgets" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count LOG ARGS...: the instructions count_calls ARGS runs, alone.
count() {
  local log=$1; shift
  if [ "$count_target" = native ]; then
    env -i "${count_runner[@]}" --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null \
      --log-file="$log" "$count_program" "$@" >/dev/null
    sed -n 's/^==[0-9]*== I *refs: *//p' "$log" | tr -d ,
  else
    env -i "${count_runner[@]}" -d plugin -D "$log" "$count_program" "$@" >/dev/null
    sed -n 's/^instructions //p' "$log"
  fi
}

# One case at N calls and at none, the two written to $work/INDEX.
measure() { # INDEX CASE
  local index=$1 name=$2 n=1000 zero=0000 a b
  # A load costs thousands of times a call: fewer of them say as much.
  case "$name" in load/*) n=100 zero=000 ;; esac
  a=$(count "$work/$index.a.log" "$count_plugins" "$name" "$n") || a=
  b=$(count "$work/$index.b.log" "$count_plugins" "$name" "$zero") || b=
  if [ -z "$a" ] || [ -z "$b" ]; then
    echo "count: counting $name failed:" >&2
    cat "$work/$index".*.log >&2 2>/dev/null || true
    return 1
  fi
  awk -v a="$a" -v b="$b" -v n="$n" 'BEGIN { printf "%.1f\n", (a - b) / n }' >"$work/$index"
}

if [ "$count_target" = native ]; then
  mapfile -t cases < <("$count_program" --list)
else
  mapfile -t cases < <("${count_runner[@]}" "$count_program" --list)
fi
[ ${#cases[@]} -gt 0 ] || { echo "count: $count_program lists no cases" >&2; exit 2; }

jobs=$(nproc)
failed_runs=0
for i in "${!cases[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || failed_runs=1
  done
  measure "$i" "${cases[$i]}" &
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do
  wait -n || failed_runs=1
done
for i in "${!cases[@]}"; do
  [ -s "$work/$i" ] || failed_runs=1
done
[ "$failed_runs" = 0 ] || exit 2

# The figures, one "NAME FIGURE" line each, then the stripped sizes.
for i in "${!cases[@]}"; do
  echo "${cases[$i]} $(cat "$work/$i")"
done >"$work/figures"
for plugin in empty_macro rowshift mixsum; do
  echo "size/$plugin $(stat -c %s "$count_plugins/$plugin.so")"
done >>"$work/figures"

if [ "$as_budgets" = 1 ]; then
  awk -v target="$count_target" '$1 !~ /\/contract$/ { print target, $1, $2 }' "$work/figures"
  exit 0
fi

awk -v target="$count_target" -v budgets="$budgets" '
  BEGIN {
    while ((getline line < budgets) > 0) {
      sub(/#.*/, "", line)
      if (split(line, f, " ") == 3 && f[1] == target)
        budget[f[2]] = f[3]
    }
    # The marks hold on the ARM targets, the devices; on the PC the ratios
    # are shown for comparison only.
    arm = target != "native"
    size_mark["armhf"] = 8192; size_mark["armel"] = 10240
    format = "%-22s %10s  %-13s %10s %6s %5s %10s  %s\n"
  }
  { figure[$1] = $2; order[++rows] = $1 }
  END {
    unit = arm ? target ", qemu-arm" : "x86-64, valgrind"
    printf "%s: instructions per call (%s); sizes in bytes, stripped\n", target, unit
    printf format, "row", "count", "against", "its count", "ratio", "mark", "budget", ""
    bad = 0
    for (r = 1; r <= rows; r++) {
      name = order[r]
      if (name ~ /\/contract$/) continue
      against = ""; ref = ""; mark = ""
      if ((name "/contract") in figure) { against = "contract"; ref = figure[name "/contract"] }
      if (name ~ /^x(Read|Write)Local\// || name ~ /^trim1\//) mark = 1.10
      if (name ~ /^Draw.*\/16$/) mark = 1.05
      if (name ~ /^Draw.*\/8$/) {
        against = "depth 16"; k = name; sub(/\/8$/, "/16", k); ref = figure[k]; mark = 2.00
      }
      if (name ~ /^load\// && name != "load/empty_macro") {
        against = "empty plug-in"; ref = figure["load/empty_macro"]; mark = 1.10
      }
      if (name ~ /^size\// && name != "size/empty_macro" && (target in size_mark)) {
        against = "limit"; ref = size_mark[target]; mark = 1.00
      }
      if (!arm) mark = ""
      ratio = ref != "" && ref > 0 ? sprintf("%.2f", figure[name] / ref) : ""
      verdict = ""
      if (mark != "" && ratio != "" && figure[name] > mark * ref) verdict = "OVER MARK"
      if (!(name in budget)) {
        verdict = verdict (verdict ? ", " : "") "NO BUDGET"
      } else if (budget[name] == "-") {
        # Shown, not judged: the row runs libc code that differs with the
        # machine (see the budgets file).
      } else if (figure[name] > budget[name] * 1.02) {
        verdict = verdict (verdict ? ", " : "") sprintf("OVER BUDGET (+%.1f%%)", 100 * (figure[name] / budget[name] - 1))
      }
      if (verdict != "") bad = 1
      printf format, name, figure[name], against, ref, ratio, mark == "" ? "" : sprintf("%.2f", mark), \
        (name in budget) ? budget[name] : "-", verdict
    }
    if (bad) printf "%s: a row is over its mark or its budget, or has no budget\n", target
    exit bad
  }' "$work/figures"
