#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "platform/log/LogSink.h"

namespace hvx {

// Keeps every record it is given, structured and legacy alike, for tests to inspect.
class RecordingLogSink : public LogSink {
 public:
  // Any thread.
  void write(const LogRecord& record) override;

  // A copy of the records so far, oldest first. Any thread.
  std::vector<LogRecord> records() const;
  // Whether some record's text contains the given text. Any thread.
  bool containsText(std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace hvx
