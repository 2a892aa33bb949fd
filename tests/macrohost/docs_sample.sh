#!/usr/bin/env bash
# The sample check report of docs/macrohost.md is what this macrohost
# prints: the block after "$ macrohost check rowshift.so", run again with
# the seed it gives, from the plug-in's folder.
#   docs_sample.sh DOC MACROHOST PLUGIN
set -uo pipefail
export LC_ALL=C
doc=$1 macrohost=$2 plugin=$3
want=$(sed -n '/^\$ macrohost check rowshift.so$/,/^```$/p' "$doc" | sed '1d;$d')
[ -n "$want" ] || { echo "docs_sample: no sample check report in $doc" >&2; exit 1; }
seed=$(sed -n 's/^seed \([0-9]*\) drew the cases.*/\1/p' <<<"$want")
[ -n "$seed" ] || { echo "docs_sample: the sample gives no seed" >&2; exit 1; }
got=$(cd "$(dirname "$plugin")" && "$macrohost" check "$(basename "$plugin")" --seed "$seed")
if ! diff -u <(printf '%s\n' "$want") <(printf '%s\n' "$got"); then
  echo "docs_sample: $doc's sample check report is not what macrohost prints (above: - the page, + the tool)" >&2
  exit 1
fi
