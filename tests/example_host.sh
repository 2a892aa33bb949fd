#!/usr/bin/env bash
# An integrator's route: macrohost check passes the plug-in, then the
# example host loads it and gives the output wanted.
#   example_host.sh 'RUN' MACROHOST HOST PLUGIN EXPECTED
# RUN is how this build runs its target programs ('' for directly).
set -uo pipefail
read -r -a run <<<"$1"
macrohost=$2 host=$3 plugin=$4 expected=$5
if ! report=$("${run[@]}" "$macrohost" check "$plugin" 2>&1); then
  printf '%s\n' "$report"
  echo "example_host: check does not pass $plugin" >&2
  exit 1
fi
got=$("${run[@]}" "$host" "$plugin") || { echo "example_host: the host failed on $plugin (exit $?)" >&2; exit 1; }
if ! diff -u "$expected" - <<<"$got"; then
  echo "example_host: the host's output on $plugin differs from $expected" >&2
  exit 1
fi
