/*
 * Maps priority levels to socket priorities and logs failed calls that the caller can survive.
 * Neither function changes a socket.
 */
#include "platform/foundation/HVXSocketTrafficClass.h"

#include <cstring>

#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kSocketTrafficClassLog = OSLogHandleForTransportCategory("UTun");

}  // namespace

int TrafficClassForHVXOpenSocketPriorityLevel(int64_t level) {
  if (level == 100) return 2;
  // The range includes both ends: 500 and 900 give 6, while 499 and 901 fall through to 0.
  if (level == 300 || (level >= 500 && level <= 900)) return 6;
  return 0;
}

bool HVXAssertNonFatalErrno(int64_t result, const char* what, int error) {
  if (result >= 0) return false;
  // Null for a number the C library doesn't know, hence the fallback below.
  const char* name = strerrorname_np(error);
  QLWarn(kSocketTrafficClassLog, "%s failed: errno=%d (%s): %s", what ? what : "call", error,
         name ? name : "unknown", std::strerror(error));
  return true;
}
