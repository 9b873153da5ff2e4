#!/usr/bin/env bash
# The Windows tools under wine against the Linux ones, from build/ci and
# build/windows: the same sample package gives byte-identical `inspect --json`,
# and a whole local-route update with pelmora-devsim.exe and pelmora-cli.exe ends
# in "更新成功！" with the same device memory as on Linux, and in a console the
# Chinese lines reach the screen whole (check_windows_console.py).
set -euo pipefail
cd "$(dirname "$0")/.."
linux=build/ci
windows=build/windows
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-$PWD/$windows/wineprefix}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The Linux update's journal, saved settings and lock files stay in the work
# folder (the Windows one keeps them in the wine prefix under the build folder).
mkdir -m 700 "$work/runtime"
export XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime"

"$linux"/tools/pack/pelmora-pack sample "$work/sample.dpq" >/dev/null
"$linux"/tools/cli/pelmora-cli inspect --json "$work/sample.dpq" >"$work/linux.json"
wine "$windows"/tools/cli/pelmora-cli.exe inspect --json "$work/sample.dpq" >"$work/windows.json"
cmp "$work/linux.json" "$work/windows.json"
echo "windows: inspect --json is byte-identical"

# One update on each system, each device's memory dumped when it stops.
update() {  # NAME DEVSIM CLI [wine]
  local name=$1 devsim=$2 cli=$3 runner=${4:-}
  mkdir -p "$work/$name.sim" "$work/$name.dump"
  mkfifo "$work/$name.ctl"
  $runner "$devsim" --no-restart --sim-dir "$work/$name.sim" --device emu:kind2 --dump "$work/$name.dump" \
    --ready-file "$work/$name.ready" <"$work/$name.ctl" >"$work/$name.devsim" 2>&1 &
  local pid=$!
  exec 7>"$work/$name.ctl"
  for _ in $(seq 600); do [ -s "$work/$name.ready" ] && break; sleep 0.1; done
  $runner "$cli" --sim-dir "$work/$name.sim" update --yes --national "$work/sample.dpq" >"$work/$name.out" 2>&1 || true
  # The Linux emulator stops on SIGINT, the Windows one on the line "stop".
  if [ -n "$runner" ]; then echo stop >&7; else kill -INT "$pid"; fi
  exec 7>&-
  wait "$pid" || true
  grep -q "更新成功！" "$work/$name.out" || { echo "windows: the $name update did not succeed:"; cat "$work/$name.out"; exit 1; }
}
update linux "$linux"/tools/devsim/pelmora-devsim "$linux"/tools/cli/pelmora-cli
update windows "$windows"/tools/devsim/pelmora-devsim.exe "$windows"/tools/cli/pelmora-cli.exe wine
for area in emu.area0.bin emu.area1.bin; do cmp "$work/linux.dump/$area" "$work/windows.dump/$area"; done
echo "windows: the local-route update under wine leaves the same device memory as on Linux"

# The same tools in a console of wine's own, on a terminal.
mkdir "$work/console"
scripts/check_windows_console.py "$linux" "$windows" "$work/console"
