#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/log/LogHandle.h"
#include "platform/log/LogLevel.h"

namespace hvx {

// One formatted log line on its way to the sinks. A record goes to the structured log, to
// the legacy file log, or to both (the flags say which); the logger stamps time and thread.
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

  std::chrono::system_clock::time_point time;
  pid_t threadID = 0;
};

}  // namespace hvx
