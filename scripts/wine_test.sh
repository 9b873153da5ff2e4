#!/usr/bin/env bash
# Runs one program of the Windows build under wine: the windows preset's
# emulator, so ctest runs every test program (and lists its tests) through it.
# Now and then wine itself fails around the program, and such a run says
# nothing of it, so it is run once more:
#  - at the start: it ends with nothing said at all. The address of the shared
#    user data was taken before any of the program ran (with wine's error
#    channel on: "failed to map the shared user data"); a test program always
#    says something, if only gtest's first line.
#  - at the end: the loader failed a C-library assertion ("Inconsistency
#    detected by ld.so: dl-fini.c") after the program itself was done.
# Any other end is the program's own answer.
set -u
# A test list is read from the output as it stands: run once, as it is.
case " $* " in *" --gtest_list_tests "*) exec wine "$@" ;; esac
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for run in 1 2; do
  # Both streams go on as they come (ctest shows them as one), and into $log.
  wine "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  [ "$status" -eq 0 ] && exit 0
  if [ ! -s "$log" ]; then
    why="wine ended before the program said anything"
  elif grep -q "^Inconsistency detected by ld.so" "$log"; then
    why="wine failed as the program ended"
  else
    exit "$status"
  fi
  [ "$run" -eq 1 ] && echo "wine_test: $why; running it again"
done
exit "$status"
