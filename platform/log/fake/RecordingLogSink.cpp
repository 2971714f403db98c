#include "platform/log/fake/RecordingLogSink.h"

namespace hvx {

void RecordingLogSink::write(const LogRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> RecordingLogSink::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

bool RecordingLogSink::containsText(std::string_view text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const LogRecord& r : records_) {
    if (r.text.find(text) != std::string::npos) return true;
  }
  return false;
}

void RecordingLogSink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

}  // namespace hvx
