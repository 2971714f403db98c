/*
 * Registers the sink on construction and removes it by its raw pointer on destruction.
 */
#include "platform/log/ScopedLogSink.h"

#include "platform/log/Logger.h"

namespace hvx {

ScopedLogSink::ScopedLogSink(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {
  Logger::shared().addSink(sink_);
}

ScopedLogSink::~ScopedLogSink() { Logger::shared().removeSink(sink_.get()); }

}  // namespace hvx
