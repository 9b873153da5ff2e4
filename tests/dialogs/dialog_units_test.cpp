// Dialog units to pixels: the base units of a font and the rounding of the
// conversion, checked against the figures a dialog manager gives.
#include <gtest/gtest.h>

#include "dialogs/dialog_units.h"

namespace pelmora {
namespace {

TEST(DialogUnits, BaseUnitsRoundTheAverageLetterWidth) {
    // 52 letters 312 px wide: 6.0 on average; 325 px: 6.25 -> 6; 338 px: 6.5 -> 7.
    EXPECT_EQ(BaseUnitsFromMetrics(312, 13).x, 6);
    EXPECT_EQ(BaseUnitsFromMetrics(325, 13).x, 6);
    EXPECT_EQ(BaseUnitsFromMetrics(338, 13).x, 7);
    EXPECT_EQ(BaseUnitsFromMetrics(312, 13).y, 13);
    // A font that measures nothing still gives usable units.
    EXPECT_EQ(BaseUnitsFromMetrics(0, 0).x, 1);
    EXPECT_EQ(BaseUnitsFromMetrics(0, 0).y, 1);
}

TEST(DialogUnits, RectanglesConvertWithRounding) {
    const DialogBaseUnits base{6, 13};
    // The province dialog: 624 x 342 units give 936 x 555.75 -> 556 pixels.
    const PixelRect client = DialogToPixels({0, 0, 624, 342}, base);
    EXPECT_EQ(client, (PixelRect{0, 0, 936, 556}));
    // Edges are converted, not sizes, so neighbouring controls never overlap by rounding.
    const PixelRect box = DialogToPixels({461, 125, 32, 10}, base);
    // 691.5 -> 692, 203.125 -> 203, 739.5 -> 740, 219.375 -> 219.
    EXPECT_EQ(box, (PixelRect{692, 203, 740, 219}));
}

}  // namespace
}  // namespace pelmora
