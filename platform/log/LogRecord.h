#pragma once

#include <sys/types.h>

#include <string>

#include "platform/log/LogHandle.h"
#include "platform/log/LogLevel.h"

namespace hvx {

// One formatted log line on its way to the sinks. A record goes to the structured log, to
// the legacy file log, or to both (the flags say which); the logger stamps date and thread.
struct LogRecord {
  LogLevel level = LogLevel::Default;
  std::string text;

  // The structured log (stderr in the daemon).
  bool toStructuredLog = false;
  LogFamily family = LogFamily::HVX;
  std::string category;

  // The legacy file log.
  bool toLegacyLog = false;
  bool legacyEvent = false;  // written by HVXLogEventV: the line's level reads "Event"
  std::string facility;
  std::string component;
  std::string subcategory;

  double date = 0;  // when it was logged: seconds since 2001-01-01 UTC (platform::Clock::nowForLog)
  pid_t threadID = 0;
};

}  // namespace hvx
