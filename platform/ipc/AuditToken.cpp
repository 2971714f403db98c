/*
 * Renders a process identity as one line of text, with a fixed phrase where the executable path is
 * empty.
 */
#include "platform/ipc/AuditToken.h"

namespace platform {

std::string AuditToken::description() const {
  return "pid " + std::to_string(pid) + " (uid " + std::to_string(uid) + ", " +
         (executablePath.empty() ? std::string("unknown executable") : executablePath) + ")";
}

}  // namespace platform
