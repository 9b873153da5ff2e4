/*
 * Checks the conversion between seconds since 1970 and calendar dates in both directions, and the
 * version text and number derived from a date.
 */
#include "text/data_date.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

TEST(DataDate, EpochAndFirstOfMarch1970) {
    DataDate epoch = DateFromSeconds(0);
    EXPECT_EQ(epoch.year, 1970);
    EXPECT_EQ(epoch.month, 1);
    EXPECT_EQ(epoch.day, 1);
    // The fields are unsigned, so a zero sum means each one is zero.
    EXPECT_EQ(epoch.hour + epoch.minute + epoch.second, 0);
    EXPECT_EQ(VersionText(epoch), "19700101");

    // January's 31 days and February's 28 make 59, so day 59 is 1 March in a year without a leap
    // day.
    DataDate march = DateFromSeconds(59 * 86400);
    EXPECT_EQ(VersionText(march), "19700301");
    EXPECT_EQ(VersionNumber(march), 19700301u);
}

TEST(DataDate, KnownDatesRoundTrip) {
    struct Case { int y, m, d, hh, mm, ss; uint32_t seconds; };
    const Case cases[] = {
        {2000, 2, 29, 12, 0, 0, 951825600u},   // leap day
        {2024, 12, 31, 23, 59, 59, 1735689599u},
        {2106, 2, 7, 6, 28, 15, 0xFFFFFFFFu},  // last representable second
    };
    for (const Case& c : cases) {
        DataDate d = DateFromSeconds(c.seconds);
        EXPECT_EQ(d.year, c.y);
        EXPECT_EQ(d.month, c.m);
        EXPECT_EQ(d.day, c.d);
        EXPECT_EQ(d.hour, c.hh);
        EXPECT_EQ(d.minute, c.mm);
        EXPECT_EQ(d.second, c.ss);
        EXPECT_EQ(SecondsFromDate(c.y, c.m, c.d, c.hh, c.mm, c.ss), c.seconds);
    }
}

// A default DataDate has zero fields: 0 * 10000 + 0 * 100 + 0 = 0, below the number of any real
// date.
TEST(DataDate, NeverReadDateIsVersionZero) {
    EXPECT_EQ(VersionNumber(DataDate{}), 0u);
}

}  // namespace
}  // namespace pelmora
