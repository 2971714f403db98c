#include "platform/log/StreamLogSink.h"

#include <unistd.h>

#include <cerrno>

#include "platform/log/LogLineFormat.h"

namespace hvx {

void StreamLogSink::write(const LogRecord& record) {
  if (!record.toStructuredLog) return;
  const std::string line = formatStructuredLogLine(record);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace hvx
