#pragma once

#include <string>
#include <string_view>

#include "platform/log/LogRecord.h"

namespace hvx {

// Control characters (below 0x20, and 0x7f) become \n, \r, \t or \xNN, so that text from
// outside can never start a line of its own or drive a terminal. Other bytes stay.
std::string escapeLogText(std::string_view text);

// A date (seconds since 2001-01-01 UTC) as "2024-05-01T12:34:56.789Z" (UTC; the millisecond of
// the date taken to the microsecond); a date that is not finite or beyond the calendar's reach
// reads "0000-00-00T00:00:00.000Z".
std::string formatLogTime(double date);

// One line of the structured log, ending in a newline:
//   <time> <program>[<pid>:<thread>] <Level> <Family>:<category>: <text>
std::string formatStructuredLogLine(const LogRecord& record);
// The same line appended to `out`.
void appendStructuredLogLine(std::string& out, const LogRecord& record);

// One line of the legacy file log, ending in a newline; "-" stands for an empty field, and an
// event line shows "Event" in place of the level:
//   <time> <program>[<pid>:<thread>] <Level> <facility>/<component>/<subcategory>: <text>
std::string formatLegacyLogLine(const LogRecord& record);

}  // namespace hvx
