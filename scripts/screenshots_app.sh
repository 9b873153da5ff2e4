#!/usr/bin/env bash
# Screenshots of the main window for the README: disconnected, connected to the
# emulated device, in the middle of writing a package, the province question and
# an error box with its detailed text. Runs the window under Xvfb with the openbox
# window manager (real frames and title bars) and the CJK font the program uses,
# and saves PNG files in docs/app/.
# Usage: scripts/screenshots_app.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
tool="$build/tests/app/pelmora-app-screenshots"
[[ -x "$tool" ]] || { echo "build pelmora-app-screenshots in $build first" >&2; exit 2; }
fc-match "Noto Sans CJK SC" | grep -qi "Noto Sans CJK" || echo "warning: fonts-noto-cjk is not installed; Chinese text may not render" >&2
scripts/run_on_xvfb.sh --wm "$tool" docs/app
ls -l docs/app/*.png
