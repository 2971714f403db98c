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

  // Writes what the sink has held back (a sink that defers lines to the end of a turn); the
  // logger calls it at the end of each turn, under its lock. Never fails towards the caller.
  virtual void flush() {}
};

}  // namespace hvx
