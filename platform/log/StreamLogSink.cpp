/*
 * Formats structured records into a pending buffer and writes it to a descriptor, at once or,
 * while a turn defers, on flush or at kDeferredBytes.
 */
#include "platform/log/StreamLogSink.h"

#include <unistd.h>

#include <cerrno>

#include "platform/log/LogLineFormat.h"
#include "platform/runtime/Turn.h"

namespace hvx {
namespace {

void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the call before any byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void StreamLogSink::write(const LogRecord& record) {
  if (!record.toStructuredLog) return;
  appendStructuredLogLine(pending_, record);
  if (!platform::TurnScope::deferring() || pending_.size() >= kDeferredBytes) flush();
}

void StreamLogSink::flush() {
  if (pending_.empty()) return;
  writeAll(fd_, pending_);
  pending_.clear();
  if (pending_.capacity() > 2 * kDeferredBytes) pending_.shrink_to_fit();
}

}  // namespace hvx
