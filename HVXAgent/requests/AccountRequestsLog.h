#pragma once

#include <memory>
#include <optional>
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

// A login ID or user name in a log line: truncated (QLTruncatedLoggingStringForString), or
// "(null)".
std::string accountRequestsLoggedLogin(const std::optional<std::string>& login);

}  // namespace hvx::requests
