/*
 * Converts between seconds since 1970-01-01 and calendar dates using integer arithmetic alone,
 * with no time zone or leap seconds. Both directions count days in 400-year eras of 146097 days,
 * in years that start on 1 March. The version text and number are built from the date fields; no
 * function checks its input's range.
 */
#include "text/data_date.h"

#include <cstdio>

namespace pelmora {
namespace {

// Howard Hinnant's days-from-civil algorithms.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February belong to the previous year, which puts the leap day last.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Adding -3 wraps in unsigned arithmetic and still gives m - 3: 1 March yields (0 + 2) / 5 + 1
    // - 1 = 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

DataDate DateFromSeconds(uint32_t seconds) {
    DataDate date;
    const int64_t days = seconds / 86400;
    const uint32_t rest = seconds % 86400;
    date.hour = static_cast<uint8_t>(rest / 3600);
    date.minute = static_cast<uint8_t>(rest % 3600 / 60);
    date.second = static_cast<uint8_t>(rest % 60);

    const int64_t z = days + 719468;
    const int64_t era = z / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March: 0 gives 3, 10 gives 1.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
    date.day = static_cast<uint8_t>(d);
    date.month = static_cast<uint8_t>(m);
    date.year = static_cast<uint16_t>(y);
    return date;
}

uint32_t SecondsFromDate(int year, int month, int day, int hour, int minute, int second) {
    const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Dates before 1970 or past 0xFFFFFFFF seconds wrap around.
    return static_cast<uint32_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

std::string VersionText(const DataDate& date) {
    char text[32];
    std::snprintf(text, sizeof text, "%d%02d%02d", date.year, date.month, date.day);
    return text;
}

uint32_t VersionNumber(const DataDate& date) {
    // 15 January 2024 gives 20240000 + 100 + 15 = 20240115.
    return static_cast<uint32_t>(date.year) * 10000u + date.month * 100u + date.day;
}

}  // namespace pelmora
