#!/usr/bin/env bash
# Each component of host/ includes only what its README says it may use:
# every header a source of host/X includes from another component Y needs
# `Y/` in X's "May use" sentence (cli may use every component), and every
# component the sentence names is one its CMakeLists.txt links, itself or
# through another.
#   component_links.sh SOURCE_DIR
set -uo pipefail
export LC_ALL=C
host=$1/host
failures=0
fail() { echo "component_links: $*" >&2; failures=$((failures + 1)); }

declare -A owner direct
for dir in "$host"/*/; do
  c=$(basename "$dir")
  direct[$c]=$(tr '\n' ' ' <"$dir/CMakeLists.txt" | grep -o 'target_link_libraries([^)]*)' | grep -o 'macrohost_[a-z]*' |
    sed 's/^macrohost_//' | sort -u | tr '\n' ' ')
  for h in "$dir"*.h "$dir"*.def; do
    [ -e "$h" ] && owner[$(basename "$h")]=$c
  done
done

for dir in "$host"/*/; do
  c=$(basename "$dir")
  sentence=$(tr '\n' ' ' <"$dir/README.md" | grep -o 'May use [^.]*\.' | head -n 1)
  [ -n "$sentence" ] || { fail "host/$c/README.md says nothing of what it may use"; continue; }
  allowed=" $(grep -o '`[a-z]*/`' <<<"$sentence" | tr -d '`/' | tr '\n' ' ')"
  every=no
  grep -q 'every component' <<<"$sentence" && every=yes
  # What it links, and what those link in turn.
  links=" ${direct[$c]} " grown=yes
  while [ $grown = yes ]; do
    grown=no
    for l in $links; do
      for m in ${direct[$l]:-}; do
        [[ $links == *" $m "* ]] || { links+="$m "; grown=yes; }
      done
    done
  done
  for a in $allowed; do
    [[ $links == *" $a "* ]] || fail "host/$c/README.md says it may use $a/, which its CMakeLists.txt does not link"
  done
  used=$(cat "$dir"*.cpp "$dir"*.h 2>/dev/null | sed -n 's/^#include "\([^"]*\)".*/\1/p' | sort -u)
  for h in $used; do
    o=${owner[$h]:-}
    [ -z "$o" ] || [ "$o" = "$c" ] && continue
    [ $every = yes ] && continue
    [[ $allowed == *" $o "* ]] || fail "host/$c includes $h of $o/, which its README does not say it may use"
  done
done
[ $failures -eq 0 ]
