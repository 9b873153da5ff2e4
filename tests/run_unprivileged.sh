#!/bin/sh
# Runs one test program's test as a user without privileges: when started as
# root, as nobody (setpriv), since root may open any file or socket and so
# never sees a refusal. This run exists for that test alone: a skip, or no
# test run at all, fails it.
# Usage: tests/run_unprivileged.sh PROGRAM --gtest_filter=SUITE.TEST
set -u
output="$(mktemp)"
trap 'rm -f "$output"' EXIT
if [ "$(id -u)" -eq 0 ]; then
  setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env -- "$@" >"$output" 2>&1
else
  "$@" >"$output" 2>&1
fi
rc=$?
cat "$output"
if grep -q '^\[  SKIPPED \]' "$output"; then
  echo "run_unprivileged: the test was skipped as $(id -un 2>/dev/null) ran it unprivileged"
  exit 1
fi
if ! grep -q '^\[  PASSED  \] 1 test' "$output"; then
  [ "$rc" -ne 0 ] || echo "run_unprivileged: no test passed"
  exit 1
fi
exit "$rc"
