#!/usr/bin/env bash
# Screenshots of the main window for the README: disconnected, connected to the
# emulated device, and in the middle of writing a package. Runs the window under
# Xvfb with the CJK font the program uses and saves PNG files in docs/app/.
# Usage: scripts/screenshots_app.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
tool="$build/tests/app/pelmora-app-screenshots"
[[ -x "$tool" ]] || { echo "build pelmora-app-screenshots in $build first" >&2; exit 2; }
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (Debian package xvfb)" >&2; exit 2; }
fc-match "Noto Sans CJK SC" | grep -qi "Noto Sans CJK" || echo "warning: fonts-noto-cjk is not installed; Chinese text may not render" >&2

runtime="$(mktemp -d)"
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" \
    "$tool" docs/app
ls -l docs/app/*.png
