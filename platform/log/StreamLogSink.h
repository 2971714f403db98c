#pragma once

#include "platform/log/LogSink.h"

namespace hvx {

// Writes each structured record as one line (formatStructuredLogLine) to a file descriptor,
// stderr by default. Records meant only for the legacy file are skipped.
class StreamLogSink : public LogSink {
 public:
  explicit StreamLogSink(int fd = 2) : fd_(fd) {}

  // Writes the line in full, retrying short writes; drops it on an error.
  void write(const LogRecord& record) override;

 private:
  int fd_;
};

}  // namespace hvx
