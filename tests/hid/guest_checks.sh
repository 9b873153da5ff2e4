#!/bin/bash
# The HID checks, run inside the QEMU guest of scripts/check_hid.sh: a kernel with
# uhid, hidraw and udev, the host's root read-only, WORK shared and writable.
# pelmora-devsim serves one emulated device; tests/hid/uhid_bridge.py makes it a
# USB HID device 0416:b500 with a hidraw node. Each check prints "ok: …" or
# "FAILED: …"; the counts go to WORK/result as "PASSED FAILED".
# Usage: guest_checks.sh ROOT WORK
set -uo pipefail
root=$1 work=$2
bin="$root/build/ci"
cli="$bin/tools/cli/pelmora-cli"
devsim="$bin/tools/devsim/pelmora-devsim"
pack="$bin/tools/pack/pelmora-pack"
app="$bin/app/pelmora"
bridge="$work/uhid_bridge.py"
wine_cli="$root/build/windows/tools/cli/pelmora-cli.exe"
# shellcheck disable=SC1091
. "$work/options"
w=/tmp/hid
mkdir -p "$w"
mkdir -m 700 "$w/runtime"
# devtmpfs lacks the links process substitution uses.
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
export XDG_STATE_HOME="$w/state" XDG_RUNTIME_DIR="$w/runtime" TMPDIR=/tmp QT_QPA_PLATFORM=offscreen
unset PELMORA_SIM_DIR

passed=0 failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
bad() { echo "FAILED: $*"; failed=$((failed + 1)); }
check() {  # DESCRIPTION COMMAND...: passes when COMMAND succeeds
  local what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
finish() { echo "$passed $failed" >"$work/result"; echo "guest: $passed passed, $failed failed"; exit 0; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
# Waits up to $2 tenths of a second for the command in $3… to succeed.
wait_for() {
  local tenths=$1; shift
  for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
  "$@"
}
hidraw_node() { ls /sys/class/hidraw 2>/dev/null | head -1; }
has_node() { [ -n "$(hidraw_node)" ] && [ -e "/dev/$(hidraw_node)" ]; }
no_node() { [ -z "$(hidraw_node)" ]; }
# The host's side of a trace, without the times.
stream() { awk '{ $1 = ""; print }' "$1" | tr -d '\r'; }
same_stream() {  # TRACE-A TRACE-B: both hold reports, the same ones in the same order
  [ -s "$1" ] && [ -s "$2" ] && cmp -s <(stream "$1") <(stream "$2")
}

# ---- the kernel's HID stack and udev ----------------------------------------
modprobe uhid && modprobe hid-generic &&
  modprobe usbhid quirks=0x0416:0xb500:0x40000 || { bad "the HID modules load"; finish; }
mkdir -p /run/udev/rules.d
/lib/systemd/systemd-udevd --daemon --resolve-names=never >/dev/null 2>&1 || { bad "udevd starts"; finish; }
wait_for 100 test -S /run/udev/control || { bad "udevd listens"; finish; }
ok "uhid, usbhid (output reports as SET_REPORT) and udevd are up"

# ---- the emulated device behind uhid ----------------------------------------
devsim_pid="" bridge_pid=""
plug() {  # NAME [devsim options…]: one emulator and its bridge
  local name=$1; shift
  rm -rf "$w/$name.sim" "$w/$name.dump"; mkdir -p "$w/$name.sim" "$w/$name.dump"
  "$devsim" --sim-dir "$w/$name.sim" --device car:kind3 --strict --dump "$w/$name.dump" \
    --trace "$w/$name.devsim.trace" --ready-file "$w/$name.ready" "$@" >"$w/$name.devsim.log" 2>&1 &
  devsim_pid=$!
  wait_for 100 test -s "$w/$name.ready" || return 1
  /usr/bin/python3 "$bridge" "$(head -1 "$w/$name.ready")" --ready "$w/$name.created" \
    --count "$w/$name.count" 2>"$w/$name.bridge.log" &
  bridge_pid=$!
  wait_for 100 test -s "$w/$name.created" && wait_for 100 has_node
}
unplug() {  # stops the bridge (the device goes) and the emulator (memory dumped)
  [ -n "$bridge_pid" ] && kill -TERM "$bridge_pid" 2>/dev/null && wait "$bridge_pid" 2>/dev/null
  [ -n "$devsim_pid" ] && kill -INT "$devsim_pid" 2>/dev/null && wait "$devsim_pid" 2>/dev/null
  bridge_pid="" devsim_pid=""
  wait_for 50 no_node
}
figure() {  # WHAT TRACE SECONDS SIM-LINK-SECONDS-FILE
  local reports
  reports=$(grep -c ' OUT ' "$2")
  awk -v what="$1" -v n="$reports" -v s="$3" -v r="$(cat "$4" 2>/dev/null || echo 0)" 'BEGIN {
    printf "figure: %s over uhid: %d host reports in %.2f s (%.0f reports/s); over the sim link %.2f s (%.1fx)\n",
      what, n, s, n / s, r, (r > 0 ? s / r : 0) }'
}
same_text() { [ -s "$1" ] && cmp -s <(tr -d '\r' <"$1") <(tr -d '\r' <"$2"); }
same_memory() {  # DUMP-A DUMP-B
  cmp -s "$1/car.area0.bin" "$2/car.area0.bin" && cmp -s "$1/car.area1.bin" "$2/car.area1.bin"
}

"$pack" sample "$w/small.dpq" --size small >/dev/null || { bad "a sample package is made"; finish; }

# The same update over the sim link, to compare with.
reference() {  # NAME PACKAGE
  local name=$1 package=$2
  rm -rf "$w/$name.sim" "$w/$name.dump"; mkdir -p "$w/$name.sim" "$w/$name.dump"
  "$devsim" --sim-dir "$w/$name.sim" --device car:kind3 --strict --dump "$w/$name.dump" \
    --ready-file "$w/$name.ready" >"$w/$name.devsim.log" 2>&1 &
  local pid=$!
  wait_for 100 test -s "$w/$name.ready"
  "$cli" --sim-dir "$w/$name.sim" info >"$w/$name.info" 2>&1
  local t0 t1
  t0=$(now)
  "$cli" --sim-dir "$w/$name.sim" --trace "$w/$name.trace" update --yes --national "$package" >"$w/$name.out" 2>&1
  t1=$(now)
  elapsed "$t0" "$t1" >"$w/$name.seconds"
  kill -INT "$pid"; wait "$pid"
  grep -q "更新成功！" "$w/$name.out"
}
check "the reference update over the sim link succeeds" reference ref "$w/small.dpq"

if plug hid; then
  node="/dev/$(hidraw_node)"
  ok "the emulated device appears as $node"
else
  bad "the emulated device appears as a hidraw node"; cat "$w/hid.bridge.log" "$w/hid.devsim.log"; finish
fi
"$cli" devices >"$w/devices.out" 2>&1
check "pelmora-cli devices lists 0416:b500 on $node" grep -qi "vid_0416&pid_b500.*$node\|$node.*vid_0416&pid_b500" "$w/devices.out"
"$cli" info >"$w/info.out" 2>&1
check "pelmora-cli info through hidraw tells what it tells over the sim link" same_text "$w/ref.info" "$w/info.out"
t0=$(now)
"$cli" --trace "$w/hid.trace" update --yes --national "$w/small.dpq" >"$w/hid.out" 2>&1
t1=$(now)
check "pelmora-cli update through hidraw ends 更新成功！" grep -q "更新成功！" "$w/hid.out"
unplug
check "the host's report stream over hidraw is byte-identical to the sim link's" \
  same_stream "$w/ref.trace" "$w/hid.trace"
check "the device memory after the update over hidraw equals the sim link's" same_memory "$w/ref.dump" "$w/hid.dump"
figure "small package" "$w/hid.trace" "$(elapsed "$t0" "$t1")" "$w/ref.seconds"

# ---- unplug mid-write, then replug ------------------------------------------
if plug unplug --unplug-after 400 --replug-ms 1000; then
  "$cli" update --yes --national "$w/small.dpq" >"$w/unplug.out" 2>&1
  rc=$?
  check "an unplug mid-write ends 更新失败！ (exit 1)" bash -c "[ $rc -eq 1 ] && grep -q '更新失败！' '$w/unplug.out'"
  grep -o '[0-9.]*%' "$w/unplug.out" | tail -1 | sed 's/^/figure: the unplugged update stopped at /'
  check "the device is back after the replug" wait_for 100 grep -q "created 2" "$w/unplug.created"
  wait_for 50 has_node
  "$cli" info >"$w/replug.out" 2>&1
  check "pelmora-cli info reads the replugged device" grep -q "^boot version" "$w/replug.out"
else
  bad "the device for the unplug appears"
fi
unplug

# ---- access: a user without it is told the udev rule; the rule tags the node --
tags() { udevadm info --query=property --name="$1" | sed -n 's/^TAGS=//p'; }
has_uaccess() { tags "$1" | grep -q ':uaccess:'; }
lacks_uaccess() { ! has_uaccess "$1"; }
if plug access; then
  node="/dev/$(hidraw_node)"
  setpriv --reuid=65534 --regid=65534 --clear-groups env XDG_RUNTIME_DIR=/tmp "$cli" info >"$w/access.out" 2>&1
  rc=$?
  check "a user without access is told to install 70-pelmora.rules" \
    bash -c "[ $rc -ne 0 ] && grep -q '70-pelmora.rules' '$w/access.out' && grep -q 'udevadm' '$w/access.out'"
  check "without the rule the node carries no uaccess tag" lacks_uaccess "$node"
  cp "$root/packaging/70-pelmora.rules" /run/udev/rules.d/
  udevadm control --reload
  udevadm trigger --action=change --settle "$node" 2>/dev/null || { udevadm trigger --action=change "$node"; udevadm settle; }
  check "70-pelmora.rules tags the hidraw node uaccess (tags: $(tags "$node"))" has_uaccess "$node"
else
  bad "the device for the access checks appears"
fi
unplug
# The rule stays: every later node is tagged again.
if plug tagged; then
  node="/dev/$(hidraw_node)"
  udevadm settle
  check "a newly plugged device is tagged uaccess by the rule" has_uaccess "$node"
else
  bad "the device for the tag check appears"
fi
unplug

# ---- the window: the arrival notice, then a second program is refused --------
rm -rf "$w/runtime"; mkdir -m 700 "$w/runtime"
"$app" >"$w/window.log" 2>&1 &
window_pid=$!
if wait_for 300 test -e "$w/runtime/WM_APP_ONE_HANDLE"; then
  if plug window; then
    tplug=$(now)
    if wait_for 300 grep -q ' OUT ' "$w/window.devsim.trace"; then
      tconn=$(now)
      ok "the window connects after the device's arrival notice ($(elapsed "$tplug" "$tconn") s after its node appeared)"
    else
      bad "the window connects after the device's arrival notice"
    fi
    "$cli" info >"$w/busy.out" 2>&1
    check "a second program is refused with the holder's PID ($window_pid)" grep -q "进程号 $window_pid）" "$w/busy.out"
  else
    bad "the device for the window appears"
  fi
else
  bad "the window starts (no WM_APP_ONE_HANDLE in \$XDG_RUNTIME_DIR)"; cat "$w/window.log"
fi
kill "$window_pid" 2>/dev/null; wait "$window_pid" 2>/dev/null
unplug

# ---- the Windows pelmora-cli.exe under wine, through winebus on hidraw --------
if [ "${wine:-0}" = 1 ]; then
  # The prefix (with winebus told not to use SDL) was made on the host.
  export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  tw0=$(now)
  # Wine runs an image from the host's 9p share wrongly (a DEP fault on its first
  # page); a copy on tmpfs runs.
  cp "$wine_cli" "$w/pelmora-cli.exe"
  wine_cli="$w/pelmora-cli.exe"
  # One wineserver for the whole part: winebus lives as long as it does.
  wineserver -p
  wine cmd /c exit >/dev/null 2>&1
  if plug wine; then
    wine "$wine_cli" devices >"$w/wine.devices.out" 2>&1
    check "pelmora-cli.exe devices lists 0416:b500 under wine" grep -qi "vid_0416&pid_b500" "$w/wine.devices.out"
    wine "$wine_cli" info >"$w/wine.info.out" 2>&1
    check "pelmora-cli.exe info through winebus tells what the Linux one tells" same_text "$w/ref.info" "$w/wine.info.out"
    wine "$wine_cli" --trace 'Z:\tmp\hid\wine.trace' update --yes --national 'Z:\tmp\hid\small.dpq' >"$w/wine.out" 2>&1
    check "pelmora-cli.exe update through winebus ends 更新成功！" grep -q "更新成功！" "$w/wine.out"
    unplug
    check "wine's report stream is byte-identical to the sim link's" same_stream "$w/ref.trace" "$w/wine.trace"
    check "the device memory after the update under wine equals the sim link's" same_memory "$w/ref.dump" "$w/wine.dump"
  else
    bad "the device for wine appears"
  fi
  unplug
  wineserver -k
  echo "figure: the wine part took $(elapsed "$tw0" "$(now)") s"
fi

# ---- the largest package: every section at its limit ------------------------
if [ "${large:-0}" = 1 ]; then
  "$pack" sample "$w/max.dpq" --size max >/dev/null
  check "the reference update of the largest package succeeds" reference refmax "$w/max.dpq"
  if plug max; then
    t0=$(now)
    "$cli" --trace "$w/max.trace" update --yes --national "$w/max.dpq" >"$w/max.out" 2>&1
    t1=$(now)
    check "the largest package through hidraw ends 更新成功！" grep -q "更新成功！" "$w/max.out"
    unplug
    check "the largest package's report stream over hidraw is the sim link's" same_stream "$w/refmax.trace" "$w/max.trace"
    check "the largest package leaves the sim link's memory" same_memory "$w/refmax.dump" "$w/max.dump"
    figure "largest package" "$w/max.trace" "$(elapsed "$t0" "$t1")" "$w/refmax.seconds"
  else
    bad "the device for the largest package appears"
  fi
  unplug
fi

# uhid logs every host report it had to drop because the bridge fell behind.
check "the kernel dropped no host report (no \"Output queue is full\")" bash -c "! dmesg | grep -q 'Output queue is full'"

# On a failure the logs of the work folder help: keep them on the shared folder.
[ "$failed" -eq 0 ] || cp -r "$w" "$work/logs" 2>/dev/null
finish
