#!/usr/bin/env bash
# Runs each libFuzzer target of the fuzz preset for a bounded time, from its
# seed corpus, with a fixed seed.  New inputs go to a scratch folder, crash
# inputs to build/fuzz/artifacts/; the checked-in corpus is never changed.
#   scripts/fuzz.sh [SECONDS]        (default 20 per target)
# Put a crash input under fuzz/regressions/<target>/ to keep it as a test.
set -uo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=build/fuzz
artifacts=$build/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

status=0
for t in trim device colour draw elf elf_tables; do
  mkdir -p "$scratch/$t"
  # The ELF targets take whole plug-ins, and files of megabytes.
  corpus=$t max_len=10000
  case $t in
    elf) max_len=4194304 ;;
    elf_tables) corpus=elf max_len=4194304 ;;
  esac
  echo "--- fuzz_$t: $seconds s"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
     "$build/fuzz/fuzz_$t" "$scratch/$t" "fuzz/corpus/$corpus" $([ -d "fuzz/regressions/$t" ] && echo "fuzz/regressions/$t") \
       -seed=1 -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$artifacts/$t-" >"$scratch/$t.log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$scratch/$t.log" | tr '\n' ' '
    echo
    echo "fuzz_$t: ok"
  else
    tail -n 40 "$scratch/$t.log"
    echo "fuzz_$t: FAILED; crash inputs in $artifacts"
    status=1
  fi
done
exit $status
