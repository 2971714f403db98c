#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAgent/core/api/DaemonRequestFrame.h"
#include "platform/value/Value.h"

class QLMessageContext;

namespace hvx::requests {

// The daemon's request frame as installed now; null before halvixd installs it.
std::shared_ptr<hvx::core::DaemonRequestFrame> registrationRequestsFrame();

// The caller is registered, the daemon is not hard reset, and it holds `entitlement` as a boolean
// true; the entitlement test logs its refusals.
bool registrationRequestsCallerHoldsBoolean(const QLMessageContext& context, std::string_view entitlement);

// A number argument read as an integer (a boolean as 0 or 1, a double truncated); none for no
// number.
std::optional<int64_t> registrationRequestsInteger(const std::optional<hvx::Value>& number);

}  // namespace hvx::requests
