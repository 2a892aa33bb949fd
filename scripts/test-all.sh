#!/usr/bin/env bash
# Runs every test suite: each preset's workflow (configure, build, test),
# natively, on both ARM ABIs under qemu-arm, the release builds with their
# stripped plug-ins, with the sanitizers and with the fuzz build; the ARM
# suites on a booted ARM kernel; the benchmark builds with one short run;
# then the exhaustive checks, a larger batch of doctored files against
# glibc's loader, the native suite under valgrind, and each fuzz target for
# a bounded time.  Installs what is missing first.
# Exits non-zero on any failure.
set -uo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."

scripts/setup.sh || exit 1
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed_steps=()
passed=0
failed=0

step() { # name command...
  local name=$1; shift
  echo "=== $name"
  local start=$SECONDS
  if "$@" 2>&1 | tee "$log"; then
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
    failed_steps+=("$name")
  fi
  # Add up what ctest counted.
  local line total bad
  while read -r line; do
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  done < <(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log")
}

for preset in native armhf armel release release-armhf release-armel asan fuzz; do
  step "$preset" cmake --workflow --preset "$preset"
done
# The native suite again in a locale whose collation and messages are not
# C's, made in the build folder (no system locale is changed).
step locale bash -c 'mkdir -p build/locale && localedef -i en_US -f UTF-8 build/locale/en_US.UTF-8 2>/dev/null || [ -d build/locale/en_US.UTF-8 ] || exit 1
  LOCPATH=$PWD/build/locale LC_ALL=en_US.UTF-8 ctest --preset native'
# The ARM suites again on a booted ARM kernel (Debian's armmp under
# qemu-system-arm), where macrohost's watcher is the kernel's tracer and
# seccomp filter: all but the tests of the PC's own tools; and device.sh's
# own handling of output, status, bad usage, hangs and interrupts.
step device bash -c 'bash tests/device_check.sh armhf || exit 1
  for t in armhf armel; do bash scripts/device.sh --timeout 2400 "$t" -- ctest --test-dir "build/$t" -LE "matrix|pc" -j4 --output-on-failure || exit 1; done'
# The SDK of each target, installed and used from outside the tree.
step sdk scripts/sdk-check.sh native armhf armel release-armhf
# Their Debian packages, as lintian judges Debian's own.
step lintian scripts/lintian.sh build/native build/armhf build/armel build/release-armhf
# The benchmarks are built and run once, briefly, so that they keep working;
# no step looks at a time.  The ARM ones link the target's own Google
# Benchmark, unpacked from Debian's packages.
step target-packages bash -c 'scripts/target-packages.sh armhf && scripts/target-packages.sh armel'
for preset in bench bench-armhf bench-armel; do
  step "$preset" cmake --workflow --preset "$preset"
done
# The instructions of each exported function, counted, beside their marks
# and their checked-in budgets: the counts repeat exactly, so a row over
# its budget is a regression, not noise.
step counts scripts/bench.sh --count native armhf armel
step exhaustive ctest --preset exhaustive
# Doctored copies of a plug-in that check's file rules pass, loaded by
# glibc: a larger batch than each suite's, from the same fixed seed.
step mutants bash -c 'MACRO_MUTANTS=200000 ctest --test-dir build/native -R "^LoaderAgreement.Mutants" --output-on-failure &&
  for t in armhf armel; do MACRO_MUTANTS=15000 ctest --test-dir build/$t -R "^LoaderAgreement.Mutants" --output-on-failure || exit 1; done' 
step valgrind scripts/memcheck.sh
step fuzzing scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

# Show how the ARM tests were run.
for preset in armhf armel; do
  ctest --test-dir "build/$preset" -R '^Loader\.FindsEvery' -N -V 2>/dev/null |
    sed -n "s|.*Test command: |$preset tests run as: |p"
done

echo
if [ ${#failed_steps[@]} -gt 0 ]; then
  echo "failed: ${failed_steps[*]}"
fi
echo "total: $passed passed, $failed failed"
[ ${#failed_steps[@]} -eq 0 ]
