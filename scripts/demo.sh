#!/usr/bin/env bash
# The main job on its embedded default: does all set-up, then runs the whole road
# of a network update against an emulated device —
#   an emulated kind-3 device on the sim link (pelmora-devsim),
#   a sample update package packed into a 7z archive,
#   a version file and the archive served over HTTP on 127.0.0.1,
#   pelmora-cli info, then pelmora-cli update --network (version check, download,
#   unpacking, reading, provinces, writing with progress), then info again.
# Everything it starts is stopped and removed on exit; the journal, the settings
# saved before the write and the device lock files go to its own temporary
# folder, never into the owner's state.
#
# DEMO_REPORT_US sets the emulated link's time per HID report (default 5000 µs:
# a HID device polled every 5 ms); DEMO_ERASE_US the time per erased sector.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

bin=build/default/tools
cli="$bin/cli/pelmora-cli"
devsim="$bin/devsim/pelmora-devsim"
pack="$bin/pack/pelmora-pack"
report_us="${DEMO_REPORT_US:-5000}"
erase_us="${DEMO_ERASE_US:-20000}"

work="$(mktemp -d)"
devsim_pid=""
http_pid=""
cleanup() {
  local pid
  for pid in $http_pid $devsim_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/sim" "$work/www" "$work/tmp" "$work/package" "$work/state"
mkdir -m 700 "$work/runtime"
# The update's work folders, the owner's state (journal, saved settings) and the
# lock files go to folders of the demo's own.
export TMPDIR="$work/tmp" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime"

step() { printf '\n== %s\n' "$*"; }

# Waits (at most ~10 s) until `file` holds a line matching `pattern`.
wait_for_line() {
  local file="$1" pattern="$2"
  for _ in $(seq 100); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: timed out waiting for $file" >&2
  return 1
}

step "emulated device: profile kind3, ${report_us} µs per report, ${erase_us} µs per erased sector"
"$devsim" --sim-dir "$work/sim" --device demo:kind3 --report-us "$report_us" --erase-us "$erase_us" --strict \
  --ready-file "$work/ready" >"$work/devsim.log" 2>&1 &
devsim_pid=$!
wait_for_line "$work/ready" sim
ls "$work/sim"

step "sample update package, packed into a 7z archive"
"$pack" sample "$work/package/update.dpq" --size small
seven=""
for p in 7zz 7z 7za; do command -v "$p" >/dev/null && { seven="$p"; break; }; done
[ -n "$seven" ] || { echo "demo: no 7-Zip program (7zz, 7z) installed" >&2; exit 1; }
"$seven" a -t7z -bd -y "$work/www/update.7z" "$work/package/update.dpq" >/dev/null
ls -l "$work/www/update.7z"

step "version file and archive on a local HTTP server"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" >"$work/http.log" 2>&1 &
http_pid=$!
wait_for_line "$work/http.log" "port [0-9]"
port="$(sed -n 's/.* port \([0-9][0-9]*\).*/\1/p' "$work/http.log" | head -n 1)"
base="http://127.0.0.1:$port"
printf '20250314\r\n%s/update.7z\r\n' "$base" >"$work/www/version.txt"
echo "$base/version.txt:"
sed 's/\r$//; s/^/  /' "$work/www/version.txt"

step "pelmora-cli info (before)"
"$cli" --sim-dir "$work/sim" info

step "pelmora-cli update --network --endpoint $base/version.txt --provinces 北京,上海,广东"
"$cli" --sim-dir "$work/sim" update --network --endpoint "$base/version.txt" --provinces 北京,上海,广东 --yes

step "pelmora-cli info (after the device's restart)"
sleep 2  # the device restarts after an update, as the firmware does: gone, then back
"$cli" --sim-dir "$work/sim" info

step "the demo's own state folder (journal and the settings saved before the write)"
(cd "$XDG_STATE_HOME" && find . -mindepth 1 | sort)

step "left in the temporary folder (the extraction folder is gone)"
(cd "$TMPDIR" && find . -mindepth 1 | sort)
