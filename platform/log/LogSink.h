#pragma once

#include "platform/log/LogRecord.h"

namespace hvx {

// Receives every record the logger writes, from any thread, one call at a time (the logger
// serialises the calls). A sink must not log itself.
class LogSink {
 public:
  virtual ~LogSink() = default;

  // Takes one record. Never fails towards the caller; a sink that cannot write drops it.
  // Runs on the thread that logged, under the logger's lock.
  virtual void write(const LogRecord& record) = 0;
};

}  // namespace hvx
