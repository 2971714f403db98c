#pragma once

#include <optional>
#include <string>

#include "platform/messages/HVXMessageTypes.h"

namespace hvx::messages {

// The headers of the accessory relay token requests: the base's headers (or none), then
// "x-id-sub-service", "x-service-user-id" and "x-protocol-version" (HVXIDProtocolVersionNumber)
// in that order; or, without `serviceUserID`, "x-protocol-version" then "x-id-sub-service".
// Each absent value is left out with the missing-entry warning. Any thread.
HVXHTTPHeaders domovaCloudRelayHeaders(std::optional<HVXHTTPHeaders> base, const std::optional<std::string>& subService,
                                       const std::optional<std::string>* serviceUserID);

}  // namespace hvx::messages
