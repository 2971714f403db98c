/*
 * Builds the header set shared by the relay token messages, adding to whatever headers the base
 * supplies.
 */
#include "HVXAgent/delivery/api/messages/DomovaCloudRelayHeaders.h"

#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/messages/MessageEntries.h"

namespace hvx::messages {

HVXHTTPHeaders domovaCloudRelayHeaders(std::optional<HVXHTTPHeaders> base, const std::optional<std::string>& subService,
                                       const std::optional<std::string>* serviceUserID) {
  HVXHTTPHeaders headers = startingFrom(std::move(base));
  const std::optional<std::string> version = std::to_string(HVXIDProtocolVersionNumber());
  // The pointer selects the layout, not the value: a null pointer omits the user ID header
  // altogether, while a pointer to an empty optional keeps this order and reports the ID as
  // missing.
  if (serviceUserID) {
    addHeader(headers, "x-id-sub-service", subService, kBodyContext);
    addHeader(headers, "x-service-user-id", *serviceUserID, kBodyContext);
    addHeader(headers, "x-protocol-version", version, kBodyContext);
  } else {
    addHeader(headers, "x-protocol-version", version, kBodyContext);
    addHeader(headers, "x-id-sub-service", subService, kBodyContext);
  }
  return headers;
}

}  // namespace hvx::messages
