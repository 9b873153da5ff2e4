#!/bin/sh
# Runs one test program's test as a user without privileges: when started as
# root, as nobody (setpriv), since root may open any file or socket and so
# never sees a refusal. This run exists for that test alone: a skip, or no
# test run at all, fails it.
# Usage: tests/run_unprivileged.sh PROGRAM --gtest_filter=SUITE.TEST
set -u
program="$1"
shift
output="$(mktemp)"
copy=""
trap 'rm -f "$output"; [ -z "$copy" ] || rm -rf "$copy"' EXIT
if [ "$(id -u)" -eq 0 ]; then
  as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env -- "$@"; }
  # A build folder nobody may enter (a checkout under /root): run a copy.
  if ! as_nobody test -x "$program"; then
    copy="$(mktemp -d)"
    chmod 755 "$copy"
    cp "$program" "$copy/"
    program="$copy/$(basename "$program")"
  fi
  as_nobody "$program" "$@" >"$output" 2>&1
else
  "$program" "$@" >"$output" 2>&1
fi
rc=$?
cat "$output"
if grep -q '^\[  SKIPPED \]' "$output"; then
  echo "run_unprivileged: the test was skipped in its unprivileged run"
  exit 1
fi
if ! grep -q '^\[  PASSED  \] 1 test' "$output"; then
  [ "$rc" -ne 0 ] || echo "run_unprivileged: no test passed"
  exit 1
fi
exit "$rc"
