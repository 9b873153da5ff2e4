#!/usr/bin/env bash
# Fails when a test stage skipped a test that is not on the stage's allow-list
# below: a skipped test says nothing, so every skip is either explained here
# or a failure. Reads ctest's JUnit report (ctest --output-junit FILE).
# Usage: scripts/check_skips.sh STAGE JUNIT_FILE
set -euo pipefail
stage="$1"
report="$2"

allowed=()
case "$stage" in
  ci | asan)
    allowed+=(
      # Root opens any socket or node; their entries ...Unprivileged run them as nobody.
      DeviceLinkTest.InaccessibleDeviceSaysHowToFixIt
      SystemHidTransportTest.ANodeThisUserMayNotOpenNamesTheUdevRule
      # Offscreen has no title bar; the entry WindowTitlesOnX11 runs it on Xvfb.
      WindowTest.TitlesReachTheWindowSystemUnchanged
    )
    ;;
  tsan) ;;
  windows)
    allowed+=(
      # The sim link's named pipe cannot be closed to the user under wine.
      DeviceLinkTest.InaccessibleDeviceSaysHowToFixIt
      # The stage's wine desktop has no display; the entry RaiseASiblingUnderWineOnX11
      # runs it on Xvfb.
      RaiseWindowTest.ASiblingsMinimisedWindowIsRestoredAndRaised
      # Wine makes neither junctions nor symbolic links (FSCTL_SET_REPARSE_POINT):
      # these run where Windows itself runs the suite.
      WorkFoldersTest.JunctionsAreRemovedThemselvesAndRefusedAsTheOwnFolder
      ArchiverWin32Test.JunctionsAndSymbolicLinksAreRemovedNotEntered
    )
    ;;
  *) echo "check_skips: unknown stage $stage" >&2; exit 2 ;;
esac

python3 - "$stage" "$report" "${allowed[@]}" <<'PY'
import sys
import xml.etree.ElementTree as ET
stage, report, allowed = sys.argv[1], sys.argv[2], set(sys.argv[3:])
skipped = [case.get("name") for case in ET.parse(report).getroot().iter("testcase")
           if case.find("skipped") is not None]
unexplained = [name for name in skipped if name not in allowed]
for name in skipped:
    print(f"check_skips ({stage}): skipped {'(allowed) ' if name in allowed else ''}{name}")
if unexplained:
    print(f"check_skips ({stage}): {len(unexplained)} skipped test(s) not on the allow-list", file=sys.stderr)
    sys.exit(1)
PY
