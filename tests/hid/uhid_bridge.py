#!/usr/bin/python3
"""Puts an emulated device (a pelmora-devsim sim-link socket) behind the kernel's
uhid, so that it appears as a real USB HID device 0416:b500 with a hidraw node.

Host-to-device reports (UHID_SET_REPORT, or UHID_OUTPUT) go to the socket as one
65-byte message each; every 65-byte message from the socket becomes one 64-byte
input report. When the emulator unplugs (closes the socket) the HID device is
destroyed; when the socket comes back (a replug) it is created again.

SET_REPORT is answered only once the report is on the socket: with usbhid's quirk
0x40000 (no output reports on the interrupt endpoint) hidraw writes become
SET_REPORT requests that wait for that answer, which paces them as a USB device
does. Plain UHID_OUTPUT reports are not waited for and are dropped by the kernel
when they outpace the bridge.

Usage: uhid_bridge.py SOCKET [--ready FILE] [--count FILE]
  --ready FILE   written ("created N") each time the HID device is created
  --count FILE   host reports forwarded so far, written when the device goes away
Stops (destroying the device) on SIGTERM or SIGINT.
"""
import argparse
import errno
import os
import select
import signal
import socket
import struct
import sys
import time

UHID_DESTROY = 1
UHID_START = 2
UHID_STOP = 3
UHID_OPEN = 4
UHID_CLOSE = 5
UHID_OUTPUT = 6
UHID_GET_REPORT = 9
UHID_GET_REPORT_REPLY = 10
UHID_CREATE2 = 11
UHID_INPUT2 = 12
UHID_SET_REPORT = 13
UHID_SET_REPORT_REPLY = 14

UHID_DATA_MAX = 4096
EVENT_SIZE = 4 + 128 + 64 + 64 + 2 + 2 + 4 * 4 + UHID_DATA_MAX  # struct uhid_event, packed
BUS_USB = 0x03
VENDOR_ID = 0x0416
PRODUCT_ID = 0xB500
REPORT_SIZE = 65  # report id 0, then 64 bytes

# The device's descriptor: no report id, one vendor collection (usage page
# 0xFF00) with a 64-byte input and a 64-byte output report.
REPORT_DESCRIPTOR = bytes([
    0x06, 0x00, 0xFF,  # Usage Page (Vendor 0xFF00)
    0x09, 0x01,        # Usage (1)
    0xA1, 0x01,        # Collection (Application)
    0x09, 0x02,        #   Usage (2)
    0x15, 0x00,        #   Logical Minimum (0)
    0x26, 0xFF, 0x00,  #   Logical Maximum (255)
    0x75, 0x08,        #   Report Size (8)
    0x95, 0x40,        #   Report Count (64)
    0x81, 0x02,        #   Input (Data, Variable, Absolute)
    0x09, 0x03,        #   Usage (3)
    0x15, 0x00,        #   Logical Minimum (0)
    0x26, 0xFF, 0x00,  #   Logical Maximum (255)
    0x75, 0x08,        #   Report Size (8)
    0x95, 0x40,        #   Report Count (64)
    0x91, 0x02,        #   Output (Data, Variable, Absolute)
    0xC0,              # End Collection
])

stopping = False


def on_signal(_signum, _frame):
    global stopping
    stopping = True


def event(kind, payload=b""):
    body = struct.pack("<I", kind) + payload
    return body + bytes(EVENT_SIZE - len(body))


def create_event(name):
    payload = struct.pack("<128s64s64sHHIIII", name.encode(), b"pelmora-uhid-bridge", b"",
                          len(REPORT_DESCRIPTOR), BUS_USB, VENDOR_ID, PRODUCT_ID, 0x0100, 0)
    return event(UHID_CREATE2, payload + REPORT_DESCRIPTOR)


def as_report65(data):
    """A host report as the sim link carries it: id 0 in front of 64 bytes."""
    if len(data) == REPORT_SIZE - 1:
        return b"\x00" + data
    if len(data) == REPORT_SIZE and data[0] == 0:
        return data
    return None


def connect(path):
    """Waits (until stopped) for the emulator's socket and connects to it."""
    while not stopping:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            time.sleep(0.02)  # polls for the socket file to appear; no event to wait for
    return None


def write_file(path, text):
    if path:
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, path)


def serve(uhid, link, counts):
    """Forwards reports until the emulator unplugs or the bridge is stopped."""
    while not stopping:
        try:
            ready, _, _ = select.select([uhid, link], [], [], 0.5)
        except InterruptedError:
            continue
        if link in ready:
            try:
                msg = link.recv(REPORT_SIZE + 1)
            except OSError:
                msg = b""
            if not msg:
                return  # unplugged
            if len(msg) != REPORT_SIZE:
                print(f"uhid_bridge: ignored a {len(msg)}-byte message from the device", file=sys.stderr)
                continue
            os.write(uhid, event(UHID_INPUT2, struct.pack("<H", REPORT_SIZE - 1) + msg[1:]))
        if uhid in ready:
            ev = os.read(uhid, EVENT_SIZE)
            if len(ev) < 4:
                continue
            kind = struct.unpack_from("<I", ev)[0]
            if kind == UHID_SET_REPORT and len(ev) >= 16:
                req_id, _rnum, _rtype, size = struct.unpack_from("<IBBH", ev, 4)
                data = ev[12:12 + min(size, UHID_DATA_MAX, len(ev) - 12)]
                err = forward(link, data, counts)
                os.write(uhid, event(UHID_SET_REPORT_REPLY, struct.pack("<IH", req_id, err)))
                if err == errno.EPIPE:
                    return
            elif kind == UHID_OUTPUT and len(ev) >= 4 + UHID_DATA_MAX + 3:
                size = struct.unpack_from("<H", ev, 4 + UHID_DATA_MAX)[0]
                if forward(link, ev[4:4 + min(size, UHID_DATA_MAX)], counts) == errno.EPIPE:
                    return
            elif kind == UHID_GET_REPORT and len(ev) >= 10:
                req_id = struct.unpack_from("<I", ev, 4)[0]
                os.write(uhid, event(UHID_GET_REPORT_REPLY, struct.pack("<IHH", req_id, errno.EIO, 0)))


def forward(link, data, counts):
    report = as_report65(bytes(data))
    if report is None:
        print(f"uhid_bridge: refused a {len(data)}-byte host report", file=sys.stderr)
        return errno.EINVAL
    try:
        link.send(report)
    except OSError:
        return errno.EPIPE
    counts[0] += 1
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("socket")
    ap.add_argument("--ready")
    ap.add_argument("--count")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    uhid_path = "/dev/uhid"
    created = 0
    counts = [0]
    while not stopping:
        link = connect(args.socket)
        if link is None:
            break
        uhid = os.open(uhid_path, os.O_RDWR | os.O_CLOEXEC)
        os.write(uhid, create_event("Pelmora emulated device"))
        created += 1
        write_file(args.ready, f"created {created}\n")
        serve(uhid, link, counts)
        os.write(uhid, event(UHID_DESTROY))
        os.close(uhid)
        link.close()
        write_file(args.count, f"{counts[0]}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
