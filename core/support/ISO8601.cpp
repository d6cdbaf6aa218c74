#include "core/support/ISO8601.h"

#include <cstdint>
#include <cstdio>

namespace tern::ISO8601 {

namespace {

using namespace std::chrono;

// The Gregorian calendar repeats every 400 years. year_month_day only covers about ±32767 years
// (libstdc++ computes it in 32 bits), so the date is moved by whole cycles into the years
// 1970-2369 and the cycles are added back to the year afterwards; this keeps every Date exact.
constexpr std::int64_t daysPerCycle = 146097;

std::int64_t floorDivide(std::int64_t value, std::int64_t divisor) {
    std::int64_t quotient = value / divisor;
    if (value % divisor < 0) {
        --quotient;
    }
    return quotient;
}

// Two decimal digits at text[at], or -1.
int twoDigits(std::string_view text, std::size_t at) {
    const char tens = text[at];
    const char units = text[at + 1];
    if (tens < '0' || tens > '9' || units < '0' || units > '9') {
        return -1;
    }
    return (tens - '0') * 10 + (units - '0');
}

// Writes `value` (0 <= value < 10^width) as exactly `width` digits.
char* digits(char* at, std::int64_t value, int width) {
    for (int place = width - 1; place >= 0; --place) {
        at[place] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

} // namespace

char* write(char* at, Date date) {
    // Days since 1970 to the proleptic Gregorian calendar, in 64 bits throughout (the civil
    // calendar algorithm of H. Hinnant's "chrono-compatible low-level date algorithms").
    const std::int64_t seconds = floor<std::chrono::seconds>(date).time_since_epoch().count();
    const std::int64_t dayCount = floorDivide(seconds, 86400);
    const std::int64_t secondOfDay = seconds - dayCount * 86400;
    const std::int64_t shifted = dayCount + 719468;
    const std::int64_t era = floorDivide(shifted, daysPerCycle);
    const std::int64_t dayOfEra = shifted - era * daysPerCycle;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::int64_t dayOfMonth = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const std::int64_t monthNumber = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const std::int64_t yearNumber = yearOfEra + era * 400 + (monthNumber <= 2 ? 1 : 0);

    if (yearNumber < 0) {
        *at++ = '-';
    }
    const std::int64_t yearDigits = yearNumber < 0 ? -yearNumber : yearNumber;
    int width = 4;
    for (std::int64_t limit = 10000; width < 18 && yearDigits >= limit; limit *= 10) {
        ++width;
    }
    at = digits(at, yearDigits, width);
    *at++ = '-';
    at = digits(at, monthNumber, 2);
    *at++ = '-';
    at = digits(at, dayOfMonth, 2);
    *at++ = 'T';
    at = digits(at, secondOfDay / 3600, 2);
    *at++ = ':';
    at = digits(at, secondOfDay / 60 % 60, 2);
    *at++ = ':';
    at = digits(at, secondOfDay % 60, 2);
    *at++ = 'Z';
    return at;
}

void append(std::string& out, Date date) {
    char text[longestLength];
    out.append(text, static_cast<std::size_t>(write(text, date) - text));
}

std::string format(Date date) {
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto day = floor<days>(seconds);
    const hh_mm_ss<std::chrono::seconds> time{seconds - day};

    const std::int64_t cycles = floorDivide(day.time_since_epoch().count(), daysPerCycle);
    const year_month_day calendar{day - days{cycles * daysPerCycle}};
    const std::int64_t year = static_cast<int>(calendar.year()) + cycles * 400;

    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%s%04lld-%02u-%02uT%02d:%02d:%02dZ", year < 0 ? "-" : "",
                  static_cast<long long>(year < 0 ? -year : year),
                  static_cast<unsigned>(calendar.month()), static_cast<unsigned>(calendar.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

std::optional<Date> parse(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS then Z (20 characters) or ±HH:MM (25 characters).
    if (text.size() != 20 && text.size() != 25) {
        return std::nullopt;
    }
    const int century = twoDigits(text, 0);
    const int yearOfCentury = twoDigits(text, 2);
    const int monthNumber = twoDigits(text, 5);
    const int dayNumber = twoDigits(text, 8);
    const int hour = twoDigits(text, 11);
    const int minute = twoDigits(text, 14);
    const int second = twoDigits(text, 17);
    if (century < 0 || yearOfCentury < 0 || monthNumber < 0 || dayNumber < 0 || hour < 0 ||
        minute < 0 || second < 0 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    if (hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }

    minutes offset{0};
    if (text.size() == 20) {
        if (text[19] != 'Z') {
            return std::nullopt;
        }
    } else {
        const char sign = text[19];
        const int offsetHours = twoDigits(text, 20);
        const int offsetMinutes = twoDigits(text, 23);
        if ((sign != '+' && sign != '-') || offsetHours < 0 || offsetHours > 23 ||
            offsetMinutes < 0 || offsetMinutes > 59 || text[22] != ':') {
            return std::nullopt;
        }
        offset = hours{offsetHours} + minutes{offsetMinutes};
        if (sign == '-') {
            offset = -offset;
        }
    }

    const year_month_day calendar{year{century * 100 + yearOfCentury},
                                  month{static_cast<unsigned>(monthNumber)},
                                  day{static_cast<unsigned>(dayNumber)}};
    if (!calendar.ok()) {
        return std::nullopt;
    }
    // The text gives local time at the offset; UTC is that time minus the offset.
    const auto utc =
        sys_days{calendar} + hours{hour} + minutes{minute} + std::chrono::seconds{second} - offset;
    return time_point_cast<microseconds>(utc);
}

} // namespace tern::ISO8601
