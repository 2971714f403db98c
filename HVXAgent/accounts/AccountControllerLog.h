#pragma once

#include <string>

#include "platform/log/LogHandle.h"
#include "platform/value/Value.h"

namespace hvx::accounts {

// Where the registry's debug lines go.
inline constexpr hvx::LogHandle kAccountControllerLog = OSLogHandleForHVXCategory("HVXDAccountController");

// The description of an account info, a list of them or a device list, with the values under
// the handle and token names of the account info and the device dictionaries truncated (the
// names are in docs/formats.md). Any thread.
std::string redactedDescription(const hvx::Value& value);

}  // namespace hvx::accounts
