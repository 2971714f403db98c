#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value/Date.h"

namespace hvx {

// Dates as ISO-8601 text in UTC, the form XML property lists and log lines use.
class DateText {
 public:
  // "2024-02-29T12:34:56Z"; with withFraction, the fraction to the microsecond with trailing
  // zeros cut ("...:56.789Z"). Whole seconds are taken by rounding down. Absent for a date
  // that is not finite or falls outside the years 0000 to 9999.
  static std::optional<std::string> format(Date date, bool withFraction);

  // Reads "YYYY-MM-DDTHH:MM:SSZ" and its shortened forms ("YYYY-MM-DDZ", "YYYYZ", ...), which
  // other writers of XML property lists produce. Absent for any other text or a field out of
  // range.
  static std::optional<Date> parse(std::string_view text);
};

}  // namespace hvx
