#!/usr/bin/env bash
# Holds the SDK's Debian packages to lintian, as Debian holds its own:
#   scripts/lintian.sh [BUILD]...   (default: every build folder with packages)
# Each build's packages must have been made (scripts/sdk-check.sh makes them).
# Fails on any error or warning; overrides are only those the packages carry,
# each with its reason.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build/*/)
packages=()
for b in "${builds[@]}"; do
  for p in "${b%/}"/packages/*.deb "${b%/}"/packages/*.ddeb; do
    [ -f "$p" ] && packages+=("$p")
  done
done
if [ ${#packages[@]} -eq 0 ]; then
  echo "lintian: no packages in ${builds[*]}: make them first (scripts/sdk-check.sh)" >&2
  exit 2
fi
command -v lintian >/dev/null || { echo "lintian: install the Debian package lintian" >&2; exit 2; }
status=0
for p in "${packages[@]}"; do
  if out=$(lintian --fail-on error,warning "$p" 2>&1); then
    echo "ok: $(basename "$p")"
  else
    status=1
  fi
  grep -vE '^(running with root privileges|N: )' <<<"$out" || true
done
exit "$status"
