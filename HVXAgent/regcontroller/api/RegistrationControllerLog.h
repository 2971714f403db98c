#pragma once

#include "platform/log/LogHandle.h"

namespace hvx::regcontroller {

// The registration controller's lines go to the registration log.
inline constexpr hvx::LogHandle kRegistrationLog = OSLogHandleForRegistrationCategory("Registration");

}  // namespace hvx::regcontroller
