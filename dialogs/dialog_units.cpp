#include "dialogs/dialog_units.h"

namespace pelmora {
namespace {

// value * numerator / denominator rounded half away from zero, as MulDiv does.
int MulDivRounded(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    const long long q = product >= 0 ? (product + half) / denominator : -((-product + half) / denominator);
    return static_cast<int>(q);
}

}  // namespace

DialogBaseUnits BaseUnitsFromMetrics(int width52LettersPx, int fontHeightPx) {
    DialogBaseUnits base;
    // Average width of the 52 letters, rounded to the nearest pixel.
    base.x = (width52LettersPx / 26 + 1) / 2;
    base.y = fontHeightPx;
    if (base.x < 1) base.x = 1;
    if (base.y < 1) base.y = 1;
    return base;
}

int DialogXToPixels(int x, const DialogBaseUnits& base) { return MulDivRounded(x, base.x, 4); }

int DialogYToPixels(int y, const DialogBaseUnits& base) { return MulDivRounded(y, base.y, 8); }

PixelRect DialogToPixels(const DialogRect& rect, const DialogBaseUnits& base) {
    PixelRect r;
    r.left = DialogXToPixels(rect.x, base);
    r.top = DialogYToPixels(rect.y, base);
    r.right = DialogXToPixels(rect.x + rect.width, base);
    r.bottom = DialogYToPixels(rect.y + rect.height, base);
    return r;
}

}  // namespace pelmora
