#!/bin/sh
# Holds a linked plug-in to the documented names of the SDK's macrolib.h,
# listed one per line in documented-names beside this script:
#   check-exports.sh PLUGIN.so        (NM, when set, is the toolchain's nm)
# Exits 1, and removes the file, when it exports anything else or lacks one.
set -u
export LC_ALL=C
plugin=${1:?usage: check-exports.sh PLUGIN.so}
here=$(dirname "$(readlink -f "$0")")
nm=${NM:-nm}
if ! want=$(sort "$here/documented-names"); then
  echo "check-exports: cannot read $here/documented-names" >&2
  exit 1
fi
if ! got=$("$nm" -D --defined-only "$plugin" | awk '{print $NF}' | sed 's/@.*//' | sort); then
  echo "check-exports: $nm cannot read $plugin" >&2
  exit 1
fi
if [ "$got" != "$want" ]; then
  rm -f "$plugin"
  echo "check-exports: $(basename "$plugin") must export exactly the documented names of macrolib.h;" \
    "it exports: $(echo $got)" >&2
  exit 1
fi
