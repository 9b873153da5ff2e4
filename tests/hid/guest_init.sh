#!/bin/bash
# The guest's first process: runs the HID checks with the console as their
# output, leaves the counts in the shared work folder and powers the guest off.
root=$1 work=$2
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp LANG=C.UTF-8
echo "HID-GUEST-BEGIN"
/bin/bash "$work/guest_checks.sh" "$root" "$work" 2>&1
echo "HID-GUEST-END"
sync
echo o >/proc/sysrq-trigger
sleep 30
