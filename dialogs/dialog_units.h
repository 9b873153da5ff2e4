// Dialog units to pixels: dialog templates place controls in units of the
// dialog font (a quarter of its average character width across, an eighth of its
// height down), so a layout keeps its proportions whatever the font.
#pragma once

namespace pelmora {

struct DialogRect {  // dialog units
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct PixelRect {  // client pixels; right and bottom are exclusive
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool operator==(const PixelRect&) const = default;
};

struct DialogBaseUnits {
    int x = 6;   // average character width of the dialog font, pixels
    int y = 13;  // character height of the dialog font, pixels
};

// Base units of a font from the pixel width of the 52 letters "A".."Z","a".."z"
// and the font's height (ascent + descent), rounded the way dialog managers do.
DialogBaseUnits BaseUnitsFromMetrics(int width52LettersPx, int fontHeightPx);

// One dialog-unit coordinate across (x * base.x / 4) or down (y * base.y / 8),
// rounded to the nearest pixel.
int DialogXToPixels(int x, const DialogBaseUnits& base);
int DialogYToPixels(int y, const DialogBaseUnits& base);

// A template rectangle in client pixels.
PixelRect DialogToPixels(const DialogRect& rect, const DialogBaseUnits& base);

}  // namespace pelmora
