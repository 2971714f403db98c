#pragma once

#include <cstddef>
#include <string>

#include "platform/log/LogSink.h"

namespace hvx {

// Writes each structured record as one line (formatStructuredLogLine) to a file descriptor,
// stderr by default. Records meant only for the legacy file are skipped.
//
// Inside a turn of an engine thread (platform/runtime/Turn.h) a line waits, with the lines
// before it, until the turn ends or kDeferredBytes have gathered, and all of them go out in one
// write; outside any turn each line is written at once, after whatever waited.
class StreamLogSink : public LogSink {
 public:
  static constexpr size_t kDeferredBytes = 64 * 1024;

  explicit StreamLogSink(int fd = 2) : fd_(fd) {}

  // Each write retries short writes and drops the rest on an error.
  void write(const LogRecord& record) override;
  void flush() override;

 private:
  int fd_;
  std::string pending_;
};

}  // namespace hvx
