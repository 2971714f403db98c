#pragma once

#include <cstdint>

#include "platform/error/HVXError.h"
#include "platform/error/HVXErrorDomains.h"

namespace hvx::delivery {

// An error of the send domain whose code is the send's response code, without user info.
inline HVXError sendError(int64_t code) { return HVXError(std::string(HVXSendErrorDomain), code); }

}  // namespace hvx::delivery
