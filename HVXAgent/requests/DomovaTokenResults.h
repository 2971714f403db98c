#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/Data.h"
#include "platform/value/Value.h"

namespace hvx::requests {

// HVXDomovaAccessoryTokensErrorDomain: the request is not supported.
inline constexpr int64_t kDomovaRefreshUnsupported = 1;

// The admin access token answer: empty unless the server gave both an accessory ID and a
// token; then one dictionary with "accessory-id", "access-token" and, when given, "expiry".
hvx::Value::Array domovaAdminAccessTokensResult(const std::optional<std::string>& accessoryID,
                                                const std::optional<hvx::Data>& token,
                                                const std::optional<int64_t>& expiry);

}  // namespace hvx::requests
