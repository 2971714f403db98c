/*
 * Converts between seconds counted from 2001 and ISO-8601 text in UTC, using plain integer
 * calendar arithmetic. Formatting checks the range, splits the number into days and seconds of the
 * day, then turns the days into a civil date; parsing reads the fields, checks them and counts
 * days the other way. Both day-count helpers use years that start in March, so a leap day comes
 * last in its year.
 */
#include "platform/value/DateText.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace hvx {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  // January and February belong to the year before. 2001-01-01 becomes year 2000, era 5, dayOfYear
  // 306, and the result is 5 * 146097 + 306 - 719468 = 11323.
  year -= month <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: -1 gives
  // era -1 and yearOfEra 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365. The last term keeps day 146096, the final one
  // of an era, in year 399 instead of 400.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  year = static_cast<int64_t>(yearOfEra) + era * 400;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  year += month <= 2;
}

const int64_t kEpoch2001Days = daysFromCivil(2001, 1, 1);

int64_t secondsSince2001(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                         unsigned second) {
  return (daysFromCivil(year, month, day) - kEpoch2001Days) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

bool isLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; parse tests that first.
unsigned daysInMonth(int64_t year, unsigned month) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly `width` decimal digits at text[at...].
bool readDigits(std::string_view text, size_t at, size_t width, unsigned& out) {
  if (at + width > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::string> DateText::format(Date date, bool withFraction) {
  const double seconds = date.secondsSince2001;
  static const double kFirst = static_cast<double>(secondsSince2001(0, 1, 1, 0, 0, 0));
  static const double kLast = static_cast<double>(secondsSince2001(9999, 12, 31, 23, 59, 59));
  // Must precede the cast below, which is undefined for NaN or a number beyond int64_t. The upper
  // bound is exclusive, so fractions of the last second of 9999 pass.
  if (!std::isfinite(seconds) || seconds < kFirst || seconds >= kLast + 1) return std::nullopt;
  int64_t whole = static_cast<int64_t>(std::floor(seconds));
  long long micros = 0;
  if (withFraction) {
    micros = std::llround((seconds - static_cast<double>(whole)) * 1e6);
    // Rounding can reach a full second: a fraction of 0.9999996 gives 1000000, which carries into
    // whole.
    if (micros >= 1000000) {
      micros -= 1000000;
      whole += 1;
      if (static_cast<double>(whole) > kLast) return std::nullopt;
    }
  }
  int64_t days = whole / kSecondsPerDay;
  int64_t secondOfDay = whole % kSecondsPerDay;
  // Before 2001 the remainder can be negative: whole = -1 gives day 0, second -1, corrected to day
  // -1, second 86399, which is 2000-12-31T23:59:59.
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    days -= 1;
  }
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civilFromDays(days + kEpoch2001Days, year, month, day);
  char text[40];
  int length = std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(year),
                             month, day, static_cast<long long>(secondOfDay / 3600),
                             static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60));
  std::string out(text, static_cast<size_t>(length));
  if (micros != 0) {
    std::snprintf(text, sizeof text, ".%06lld", micros);
    // With micros nonzero, the trimming stops at a nonzero digit: 789000 ends as .789.
    std::string fraction(text);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  out += 'Z';
  return out;
}

std::optional<Date> DateText::parse(std::string_view text) {
  // Fields in order, each with the separator that may follow it.
  unsigned year = 0;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  struct Field {
    unsigned* value;
    size_t width;
    char before;  // separator in front of the field
  };
  const Field fields[] = {{&year, 4, 0}, {&month, 2, '-'}, {&day, 2, '-'},
                          {&hour, 2, 'T'}, {&minute, 2, ':'}, {&second, 2, ':'}};
  size_t at = 0;
  for (const Field& field : fields) {
    if (field.before != 0) {
      // A Z may replace any separator, leaving the later fields at their defaults: 2024-02Z reads
      // as 2024-02-01 at midnight.
      if (at < text.size() && text[at] == 'Z') break;
      if (at >= text.size() || text[at] != field.before) return std::nullopt;
      ++at;
    }
    if (!readDigits(text, at, field.width, *field.value)) return std::nullopt;
    at += field.width;
  }
  // Turns down a missing Z, text after it and fractional seconds.
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  return Date{static_cast<double>(secondsSince2001(year, month, day, hour, minute, second))};
}

}  // namespace hvx
