#!/usr/bin/env bash
# Renders the province map of the province dialog (bitmap 147, 717 x 593, 24-bit)
# from the Digital Chart of the World boundaries that gmt-dcw ships, placed so
# that every province lies under its check box. A one-off: the PNG is committed.
# Needs: apt-get install gmt gmt-dcw ghostscript python3
# Usage: scripts/render_map.sh [OUTPUT.png]   (default resources/pictures/bitmap_147.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-resources/pictures/bitmap_147.png}"
for tool in gmt gs python3; do
  command -v "$tool" >/dev/null || { echo "render_map: $tool is missing (apt-get install gmt gmt-dcw ghostscript python3)"; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export GMT_SESSION_NAME="render_map_$$"  # one modern-mode session for this script

codes="BJ SH TJ CQ HL JL LN NM HE SX SN SD XJ XZ QH GS NX HA JS HB ZJ AH FJ JX HN GZ SC GD YN GX HI HK MO TW"
for c in $codes; do
  gmt coast -ECN."$c" -M > "$work/$c.raw"
  gmt simplify "$work/$c.raw" -T0.01 > "$work/$c.txt"
done
# Neighbouring land, drawn grey so the map does not float in the sea.
gmt coast -EMN,RU,KP,KR,JP,IN,NP,BT,MM,LA,VN,KZ,KG,TJ,AF,PK,BD,TH,PH -M -R70/140/10/56 > "$work/context.raw"
gmt simplify "$work/context.raw" -T0.02 > "$work/context.txt"

python3 scripts/render_map.py "$work"

(
  cd "$work"
  gmt begin map png E72
    gmt set PS_MEDIA 717x593 MAP_ORIGIN_X 0 MAP_ORIGIN_Y 0 MAP_FRAME_PEN 0p PS_PAGE_COLOR "#d4e7f3"
    gmt basemap -R0/717/0/593 -JX717p/593p -B0 --MAP_FRAME_AXES=
    gmt plot context.xy -G#e6e4df -W0.4p,#c3c0b8
    while read -r i colour; do
      gmt plot "prov_$i.xy" -G"$colour" -W0.5p,#7d7a74
    done < colours.txt
    gmt plot marks.xy -Sc5p -W1p,#c0392b
  gmt end
)
mkdir -p "$(dirname "$out")"
cp "$work/map.png" "$out"
echo "render_map: wrote $out"
