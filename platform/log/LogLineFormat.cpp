#include "platform/log/LogLineFormat.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace hvx {
namespace {

std::string prefix(const LogRecord& record, std::string_view level) {
  std::string out = formatLogTime(record.time);
  out += ' ';
  out += program_invocation_short_name;
  out += '[';
  out += std::to_string(::getpid());
  out += ':';
  out += std::to_string(record.threadID);
  out += "] ";
  out.append(level);
  out += ' ';
  return out;
}

void appendField(std::string& out, const std::string& field) {
  if (field.empty()) {
    out += '-';
  } else {
    out += escapeLogText(field);
  }
}

}  // namespace

std::string escapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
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
  return out;
}

std::string formatLogTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto sinceEpoch = time.time_since_epoch();
  auto secondsPart = duration_cast<seconds>(sinceEpoch);
  auto millis = duration_cast<milliseconds>(sinceEpoch - secondsPart).count();
  if (millis < 0) {
    millis += 1000;
    secondsPart -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secondsPart.count());
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return buffer;
}

std::string formatStructuredLogLine(const LogRecord& record) {
  std::string out = prefix(record, logLevelName(record.level));
  out.append(logFamilyName(record.family));
  out += ':';
  appendField(out, record.category);
  out += ": ";
  out += escapeLogText(record.text);
  out += '\n';
  return out;
}

std::string formatLegacyLogLine(const LogRecord& record) {
  std::string out = prefix(record, record.legacyEvent ? std::string_view("Event") : logLevelName(record.level));
  appendField(out, record.facility);
  out += '/';
  appendField(out, record.component);
  out += '/';
  appendField(out, record.subcategory);
  out += ": ";
  out += escapeLogText(record.text);
  out += '\n';
  return out;
}

}  // namespace hvx
