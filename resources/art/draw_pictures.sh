#!/usr/bin/env bash
# Draws the banner (bitmap 144) and the icons 128-131, 142 with Qt's own painter,
# offscreen, into resources/pictures/, and the program's icon in the icon theme's
# sizes into packaging/icons/. A one-off: the PNGs are committed.
# Needs the build packages (qt6-base-dev, g++) and fonts-noto-cjk.
set -euo pipefail
cd "$(dirname "$0")/../.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
g++ -std=c++20 -O1 -fPIC resources/art/draw_pictures.cpp -o "$work/draw_pictures" $(pkg-config --cflags --libs Qt6Gui)
QT_QPA_PLATFORM=offscreen "$work/draw_pictures" resources/pictures
QT_QPA_PLATFORM=offscreen "$work/draw_pictures" --theme-icons packaging/icons
echo "draw_pictures: wrote resources/pictures/bitmap_144.png, icon_*.png and packaging/icons/hicolor/*/apps/pelmora.png"
