#!/usr/bin/env bash
# Installs what Pelmora needs on Debian 12 (only what is missing), then configures and builds.
# Usage: scripts/setup.sh [--no-build] [--preset NAME]
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  cmake g++ ninja-build pkg-config qt6-base-dev libhidapi-dev libcurl4-openssl-dev libudev-dev
  libcli11-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libsystemd-dev
  # package archives are unpacked in process (zlib checks stored RAR entries)
  libarchive-dev zlib1g-dev
  # tests, demo and bench: archives made by 7-Zip and bsdtar (unpacking needs neither)
  7zip libarchive-tools
  # tests: local servers, sanitizers and fuzzing, screenshots
  libcpp-httplib-dev python3 openssl clang libclang-rt-14-dev fonts-noto-cjk xvfb xauth curl
  libgl1-mesa-dri
  # tests: desktop services (logind, notifications) mocked on private buses
  dbus-daemon dbus-bin python3-dbusmock
  # the desktop program: Qt's own Chinese texts for its standard buttons and file dialog
  qt6-translations-l10n
  # the install and the Debian package: validators, dpkg-shlibdeps, lintian; a
  # window manager and X tools for the screenshots and the window-title test
  desktop-file-utils appstream shared-mime-info dpkg-dev lintian openbox x11-utils xdotool
  # the web updater: the core in WebAssembly (emscripten's optimiser needs acorn),
  # its browser tests (node and npm come with nodejs where it is not Debian's)
  emscripten node-acorn chromium
  # the Windows build: mingw-w64 (posix threads), GoogleTest's sources, wine to run it
  g++-mingw-w64-x86-64-posix googletest wine wine64 libasio-dev
  # the Windows tests' archive writers: zlib for mingw-w64
  libz-mingw-w64-dev
  # the real HID path: Debian's kernel in a QEMU guest with uhid, udev and wine
  qemu-system-x86 linux-image-amd64 busybox-static cpio udev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Debian's npm only where no nodejs brings its own (a nodejs from elsewhere conflicts with it).
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=1; preset=default
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0 ;;
    --preset) preset="$2"; shift ;;
  esac
  shift
done
if [ "$build" -eq 1 ]; then
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)"
fi
