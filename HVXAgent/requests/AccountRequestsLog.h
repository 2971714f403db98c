#pragma once

#include <memory>
#include <string>

#include "platform/log/LogHandle.h"

class QLLocalObject;

namespace hvx::requests {

// The request lines of the account requests: product log, category "Registration".
inline constexpr hvx::LogHandle kAccountRequestsLog = OSLogHandleForHVXCategory("Registration");
// Their warnings: registration log, category "Warning".
inline constexpr hvx::LogHandle kAccountRequestsWarningLog = OSLogHandleForRegistrationCategory("Warning");
// The credential-change request lines: product log, category "HVXDaemon", debug level.
inline constexpr hvx::LogHandle kAccountRequestsDaemonLog = OSLogHandleForHVXCategory("HVXDaemon");

// The caller in a log line: its local object's address, or "(null)".
std::string accountRequestsCallerDescription(const std::shared_ptr<QLLocalObject>& localObject);

}  // namespace hvx::requests
