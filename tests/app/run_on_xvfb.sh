#!/usr/bin/env bash
# Runs a command on a private Xvfb server with Qt's X11 platform, for tests that
# need what the window system really receives (window titles). Takes the first
# free display of PELMORA_XVFB_DISPLAYS (default 90..99).
# Usage: run_on_xvfb.sh COMMAND [ARGS...]
set -euo pipefail
command -v Xvfb >/dev/null || { echo "Xvfb is missing (Debian package xvfb)" >&2; exit 1; }
command -v xprop >/dev/null || { echo "xprop is missing (Debian package x11-utils)" >&2; exit 1; }
runtime="$(mktemp -d)"
chmod 700 "$runtime"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$runtime"
}
trap cleanup EXIT
for n in ${PELMORA_XVFB_DISPLAYS:-90 91 92 93 94 95 96 97 98 99}; do
  [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -dpi 96 -nolisten tcp >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 50); do
    if [ -S "/tmp/.X11-unix/X$n" ] && xprop -display ":$n" -root >/dev/null 2>&1; then break; fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server" 2>/dev/null && xprop -display ":$n" -root >/dev/null 2>&1; then
    DISPLAY=":$n" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$runtime" "$@"
    exit $?
  fi
  server=""
done
echo "no free X display in ${PELMORA_XVFB_DISPLAYS:-90..99}" >&2
exit 1
