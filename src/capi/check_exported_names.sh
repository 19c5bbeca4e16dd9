#!/bin/sh
# Checks that a shared library exports exactly the listed names and that the
# public header declares each of them.
#   check_exported_names.sh <library> <names file> <header>
set -eu
library=$1
names=$2
header=$3

expected=$(sort "$names")
actual=$(nm -D --defined-only "$library" | awk '{ print $NF }' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exported names differ (- expected, + exported):"
  printf '%s\n' "$expected" > "${TMPDIR:-/tmp}/vorlix-expected.$$"
  printf '%s\n' "$actual" | diff -u "${TMPDIR:-/tmp}/vorlix-expected.$$" - || true
  rm -f "${TMPDIR:-/tmp}/vorlix-expected.$$"
  exit 1
fi

missing=0
for name in $expected; do
  if ! grep -Eq "[ *]$name\(" "$header"; then
    echo "not declared in $header: $name"
    missing=1
  fi
done
exit $missing
