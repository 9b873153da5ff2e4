#!/usr/bin/env bash
# The real HID path: boots Debian's kernel in a QEMU guest (software emulation;
# the host's root shared read-only over 9p), puts pelmora-devsim behind uhid with
# the project's bridge (tests/hid/uhid_bridge.py) and runs the checks of
# tests/hid/guest_checks.sh there: the Linux tools through hidraw, the udev rule,
# the window's arrival notice, and the Windows pelmora-cli.exe under wine through
# winebus on the same node. Prints "N passed, N failed"; exits non-zero when a
# check failed or the guest could not run at all.
# Usage: scripts/check_hid.sh [--no-wine]   (PELMORA_HID_LARGE=0 leaves out the
# largest package, about 40 s of the stage on two CPUs)
# Needs the ci preset built (build/ci) and, for the wine part, the windows preset.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

wine_part=1
for a in "$@"; do
  case "$a" in
    --no-wine) wine_part=0 ;;
    *) echo "usage: scripts/check_hid.sh [--no-wine]" >&2; exit 2 ;;
  esac
done

fail() { echo "check_hid: cannot run: $*" >&2; echo "0 passed, 1 failed"; exit 1; }

command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 is missing (scripts/setup.sh installs qemu-system-x86)"
[ -x /bin/busybox ] || fail "/bin/busybox is missing (busybox-static)"
command -v cpio >/dev/null || fail "cpio is missing"
kernel="$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -1)"
[ -n "$kernel" ] || fail "no kernel in /boot (linux-image-amd64)"
kver="${kernel#/boot/vmlinuz-}"
moddir="/lib/modules/$kver"
[ -d "$moddir" ] || fail "no modules for $kver in $moddir"
for t in build/ci/tools/cli/pelmora-cli build/ci/tools/devsim/pelmora-devsim build/ci/tools/pack/pelmora-pack build/ci/app/pelmora; do
  [ -x "$t" ] || fail "$t is not built (cmake --build --preset ci)"
done
if [ "$wine_part" -eq 1 ]; then
  [ -f build/windows/tools/cli/pelmora-cli.exe ] || fail "build/windows/tools/cli/pelmora-cli.exe is not built (cmake --build --preset windows)"
  command -v wine >/dev/null || fail "wine is missing"
fi

stage_start=$(date +%s.%N)
out="$root/build/hid"
rm -rf "$out"
mkdir -p "$out/initramfs" "$out/work"
work="$out/work"

# The initramfs: busybox and the modules that mount the host's root over 9p.
ramfs="$out/initramfs"
mkdir -p "$ramfs"/{bin,dev,proc,sys,newroot,modules}
cp /bin/busybox "$ramfs/bin/busybox"
for m in virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci netfs fscache 9pnet 9pnet_virtio 9p; do
  f="$(find "$moddir/kernel" -name "$m.ko*" | head -1)"
  [ -n "$f" ] || fail "module $m is missing in $moddir"
  case "$f" in
    *.ko.xz) xz -dc "$f" >"$ramfs/modules/$m.ko" ;;
    *.ko.zst) zstd -qdc "$f" >"$ramfs/modules/$m.ko" ;;
    *) cp "$f" "$ramfs/modules/$m.ko" ;;
  esac
  echo "$m" >>"$ramfs/modules/order"
done
cat >"$ramfs/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in \$(cat /modules/order); do insmod /modules/\$m.ko || echo "init: insmod \$m failed"; done
if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 hostroot /newroot; then
  echo "HID-GUEST-FAILED: cannot mount the host root"; echo o >/proc/sysrq-trigger; sleep 10
fi
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 work /newroot$work
mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp
mount -t tmpfs -o mode=0755 tmpfs /newroot/run
mount --move /dev /newroot/dev
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
exec switch_root /newroot /bin/bash $work/guest_init.sh $root $work
EOF
chmod +x "$ramfs/init"
(cd "$ramfs" && find . | cpio -o -H newc --quiet) | gzip -1 >"$out/initramfs.gz"

if [ "$wine_part" -eq 1 ]; then
  # The wine prefix is made here, natively: making it under software emulation
  # costs a minute. winebus starts its hidraw bus only when told not to use SDL.
  (
    export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
    wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v "Enable SDL" /t REG_DWORD /d 0 /f \
      </dev/null >/dev/null 2>&1 || fail "the wine prefix cannot be made"
    wineserver -w
  )
fi

cpus="$(nproc)"; [ "$cpus" -gt 4 ] && cpus=4
# The guest runs copies: a script edited while the stage runs changes nothing.
cp tests/hid/guest_init.sh tests/hid/guest_checks.sh tests/hid/uhid_bridge.py "$work/"
echo "wine=$wine_part large=${PELMORA_HID_LARGE:-1}" >"$work/options"
start=$(date +%s.%N)
# TCG on purpose: the /dev/kvm here is paravirtual and cannot run a stock kernel.
# -cpu max,-smap: wine's start-up faults under SMAP in software emulation.
set +e
timeout 600 qemu-system-x86_64 -accel tcg,thread=multi -cpu max,-smap -smp "$cpus" -m 2048 \
  -nographic -no-reboot -nodefaults -serial stdio -display none \
  -kernel "$kernel" -initrd "$out/initramfs.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$work",mount_tag=work,security_model=none,multidevs=remap \
  </dev/null >"$out/console.log" 2>&1
qemu_rc=$?
set -e
end=$(date +%s.%N)
tr -d '\r' <"$out/console.log" | sed -n '/HID-GUEST-BEGIN/,/^HID-GUEST-END/p' | grep -v 'HID-GUEST-' || true
secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
all=$(awk -v a="$stage_start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
if ! tr -d '\r' <"$out/console.log" | grep -q '^HID-GUEST-END$'; then
  echo "check_hid: the guest did not finish (qemu exit $qemu_rc); its console:" >&2
  tail -40 "$out/console.log" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
[ -f "$work/result" ] || fail "the guest left no result"
read -r passed failed <"$work/result"
echo "check_hid: ${all} s in all, the guest ${secs} s on $cpus TCG CPUs"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
