#pragma once

#include <memory>

#include "platform/log/LogSink.h"

namespace hvx {

// Adds a sink to the process-wide logger for the lifetime of this object. Once the destructor
// has returned the sink receives nothing more.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(std::shared_ptr<LogSink> sink);
  ~ScopedLogSink();
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  std::shared_ptr<LogSink> sink_;
};

}  // namespace hvx
