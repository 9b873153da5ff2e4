#!/usr/bin/env bash
# Runs a command on a private Xvfb server with Qt's X11 platform: for tests that
# need what the window system really receives (window titles), and with --wm
# under the openbox window manager, so windows get real frames and title bars
# (screenshots). Takes the first free display of PELMORA_XVFB_DISPLAYS (default
# 90..99) and removes everything it started.
# Usage: run_on_xvfb.sh [--wm] COMMAND [ARGS...]
set -euo pipefail
wm=0
if [ "${1:-}" = "--wm" ]; then wm=1; shift; fi
command -v Xvfb >/dev/null || { echo "Xvfb is missing (Debian package xvfb)" >&2; exit 1; }
command -v xprop >/dev/null || { echo "xprop is missing (Debian package x11-utils)" >&2; exit 1; }
[ "$wm" -eq 0 ] || command -v openbox >/dev/null || { echo "openbox is missing (Debian package openbox)" >&2; exit 1; }
runtime="$(mktemp -d)"
chmod 700 "$runtime"
server=""
manager=""
cleanup() {
  for pid in $manager $server; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$runtime"
}
trap cleanup EXIT
for n in ${PELMORA_XVFB_DISPLAYS:-90 91 92 93 94 95 96 97 98 99}; do
  [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -dpi 96 -nolisten tcp >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 50); do
    if xprop -display ":$n" -root >/dev/null 2>&1; then break; fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  if ! kill -0 "$server" 2>/dev/null || ! xprop -display ":$n" -root >/dev/null 2>&1; then
    server=""
    continue
  fi
  export DISPLAY=":$n" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$runtime"
  if [ "$wm" -eq 1 ]; then
    HOME="$runtime" openbox >/dev/null 2>&1 &
    manager=$!
    # Up once it has claimed the screen (its supporting-window property).
    for _ in $(seq 50); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
      sleep 0.1
    done
  fi
  set +e
  "$@"
  status=$?
  set -e
  exit "$status"
done
echo "no free X display in ${PELMORA_XVFB_DISPLAYS:-90..99}" >&2
exit 1
