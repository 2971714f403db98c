#include "platform/log/LogLineFormat.h"

#include <errno.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/base/ProcessId.h"
#include "platform/runtime/Clock.h"

namespace hvx {
namespace {

void appendDecimal(std::string& out, long long value) {
  char buffer[24];
  const std::to_chars_result end = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end.ptr);
}

// Plain bytes are copied in runs: a run is written out when a control character ends it, and the
// last one after the loop.
void appendEscaped(std::string& out, std::string_view text) {
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and be taken for control
    // characters, which would break UTF-8 text.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

// A date (seconds since 2001-01-01 UTC) as "2024-05-01T12:34:56.789Z".
void appendTime(std::string& out, double date) {
  // Microseconds since 1970 first, so a date stored as a double (736259696.007 is a hair
  // below) still shows its own millisecond; far beyond any calendar year is refused.
  const double unixMicros = std::round(platform::Clock::unixTimeFromDate(date) * 1e6);
  // The limit lies below the int64_t maximum of about 9.2e18, so the cast below is defined; NaN
  // and infinity are refused for the same reason.
  if (!std::isfinite(unixMicros) || std::fabs(unixMicros) > 1e18) {
    out += "0000-00-00T00:00:00.000Z";
    return;
  }
  const auto micros = static_cast<int64_t>(unixMicros);
  int64_t seconds = micros / 1000000;
  int64_t rest = micros % 1000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest. For -1500
  // microseconds, seconds is 0 and rest -1500; they become -1 and 998500, which prints as
  // 23:59:59.998.
  if (rest < 0) {
    rest += 1000000;
    seconds -= 1;
  }
  // The calendar part changes once a second: each thread keeps the last one it formatted.
  thread_local int64_t cachedSecond = -1;
  // A separate flag is needed because -1 is itself a real second, the last one of 1969.
  thread_local bool cachedValid = false;
  thread_local char cached[32];
  thread_local size_t cachedLength = 0;
  if (!cachedValid || seconds != cachedSecond) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (!::gmtime_r(&t, &parts)) {
      out += "0000-00-00T00:00:00.000Z";
      return;
    }
    const int n = std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    cachedLength = n > 0 ? static_cast<size_t>(n) : 0;
    cachedSecond = seconds;
    cachedValid = true;
  }
  out.append(cached, cachedLength);
  // The millisecond is cut, not rounded, so 789999 microseconds give 789 and the seconds part
  // stays right.
  const int m = static_cast<int>(rest / 1000);
  const char fraction[] = {'.', static_cast<char>('0' + m / 100), static_cast<char>('0' + m / 10 % 10),
                           static_cast<char>('0' + m % 10), 'Z'};
  out.append(fraction, sizeof fraction);
}

void appendPrefix(std::string& out, const LogRecord& record, std::string_view level) {
  appendTime(out, record.date);
  out += ' ';
  out += program_invocation_short_name;
  out += '[';
  appendDecimal(out, platform::cachedProcessId());
  out += ':';
  appendDecimal(out, record.threadID);
  out += "] ";
  out.append(level);
  out += ' ';
}

void appendField(std::string& out, const std::string& field) {
  if (field.empty()) {
    out += '-';
  } else {
    appendEscaped(out, field);
  }
}

}  // namespace

std::string escapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

std::string formatLogTime(double date) {
  std::string out;
  appendTime(out, date);
  return out;
}

void appendStructuredLogLine(std::string& out, const LogRecord& record) {
  // The 96 bytes are an estimate for the prefix and separators; a longer line just makes the
  // string grow.
  out.reserve(out.size() + record.text.size() + record.category.size() + 96);
  appendPrefix(out, record, logLevelName(record.level));
  out.append(logFamilyName(record.family));
  out += ':';
  appendField(out, record.category);
  out += ": ";
  appendEscaped(out, record.text);
  out += '\n';
}

std::string formatStructuredLogLine(const LogRecord& record) {
  std::string out;
  appendStructuredLogLine(out, record);
  return out;
}

std::string formatLegacyLogLine(const LogRecord& record) {
  std::string out;
  out.reserve(record.text.size() + 128);
  // An event line shows "Event" whatever level the record carries.
  appendPrefix(out, record, record.legacyEvent ? std::string_view("Event") : logLevelName(record.level));
  appendField(out, record.facility);
  out += '/';
  appendField(out, record.component);
  out += '/';
  appendField(out, record.subcategory);
  out += ": ";
  appendEscaped(out, record.text);
  out += '\n';
  return out;
}

}  // namespace hvx
