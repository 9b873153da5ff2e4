#!/usr/bin/python3
"""Relays one sim link connection to stdin/stdout for the WebHID stand-in's bridge.

The emulator's sockets are SOCK_SEQPACKET, which Node cannot open: every 65-byte
report read from stdin is sent as one packet, and every packet received is
written to stdout as its 65 bytes. Ends when either side closes.
"""
import os
import selectors
import socket
import sys

REPORT = 65


def main() -> int:
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        sock.connect(sys.argv[1])
    except OSError as e:
        print(f"relay: cannot connect to {sys.argv[1]}: {e}", file=sys.stderr)
        return 1
    stdin, stdout = 0, 1
    pending = b""
    sel = selectors.DefaultSelector()
    sel.register(sock, selectors.EVENT_READ)
    sel.register(stdin, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            if key.fileobj is sock:
                packet = sock.recv(REPORT)
                if not packet:
                    return 0
                out = packet.ljust(REPORT, b"\0")[:REPORT]
                while out:
                    out = out[os.write(stdout, out):]
            else:
                chunk = os.read(stdin, 65536)
                if not chunk:
                    return 0
                pending += chunk
                while len(pending) >= REPORT:
                    sock.send(pending[:REPORT])
                    pending = pending[REPORT:]


if __name__ == "__main__":
    try:
        sys.exit(main())
    except OSError:
        # The device went away (an unplug) or the bridge closed: the link ends.
        sys.exit(0)
