// Dates as the device keeps them: seconds since 1970-01-01 00:00 with no time-zone
// shift, shown and compared as the decimal number yyyymmdd ("%d%02d%02d").
#pragma once

#include <cstdint>
#include <string>

namespace pelmora {

struct DataDate {
    uint8_t second = 0;
    uint8_t minute = 0;
    uint8_t hour = 0;
    uint8_t day = 0;    // 1..31
    uint8_t month = 0;  // 1..12
    uint16_t year = 0;
};

// Calendar date of `seconds` after 1970-01-01 00:00:00 (proleptic Gregorian, UTC).
DataDate DateFromSeconds(uint32_t seconds);

// Seconds since 1970 of a calendar date (the inverse of DateFromSeconds).
uint32_t SecondsFromDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// "%d%02d%02d" of year, month and day.
std::string VersionText(const DataDate& date);

// The same digits as an unsigned number (0 for a date that was never read).
uint32_t VersionNumber(const DataDate& date);

}  // namespace pelmora
