#!/usr/bin/env bash
# The desktop install as an owner gets it: validates the menu entry, the AppStream
# metadata and the .dpq file type, builds the Debian package (lintian without
# errors), installs it with apt-get, runs the installed programs once and removes
# the package again, so whatever runs after this finds the machine as it was.
# Needs root or sudo for apt-get. Usage: scripts/check_install.sh [--no-setup]
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = "--no-setup" ] || scripts/setup.sh --no-build
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
work="$(mktemp -d)"
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then $SUDO apt-get purge -y -qq pelmora >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== menu entry, AppStream metadata, file type"
desktop-file-validate packaging/pelmora.desktop
appstreamcli validate --no-net packaging/*.metainfo.xml
mkdir -p "$work/mime/packages"
cp packaging/pelmora-mime.xml "$work/mime/packages/pelmora.xml"
XDG_DATA_HOME="$work" update-mime-database "$work/mime"
grep -q '^50:application/x-pelmora-package:\*\.dpq$' "$work/mime/globs2" \
  || { echo "the .dpq glob did not reach the mime database" >&2; exit 1; }

echo "== Debian package"
scripts/build_deb.sh --no-setup | tee "$work/deb.log"
deb="$(tail -n 1 "$work/deb.log")"

echo "== install $deb"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y -qq "./$deb" >/dev/null
installed=1
desktop-file-validate /usr/share/applications/pelmora.desktop
appstreamcli validate --no-net /usr/share/metainfo/*pelmora*.metainfo.xml
test -f /usr/lib/udev/rules.d/70-pelmora.rules
# The file manager's view: the MIME database knows .dpq and names Pelmora to open it
# (both caches are rebuilt by the shared-mime-info and desktop-file-utils triggers).
grep -q '^application/x-pelmora-package:\*\.dpq$' /usr/share/mime/globs
grep -q '^application/x-pelmora-package=.*pelmora\.desktop' /usr/share/applications/mimeinfo.cache
pelmora-cli --version
# The window answers --version without a display.
env -u DISPLAY -u WAYLAND_DISPLAY pelmora --version

# The installed window, offscreen, with no device: it must come up and end the
# ordinary way on SIGTERM (exit status 0) after a second.
mkdir -m 700 "$work/runtime" "$work/sim"
XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime" PELMORA_SIM_DIR="$work/sim" QT_QPA_PLATFORM=offscreen TMPDIR="$work" \
  timeout --preserve-status -s TERM 1 pelmora
echo "== installed pelmora ran for a second and ended cleanly"
