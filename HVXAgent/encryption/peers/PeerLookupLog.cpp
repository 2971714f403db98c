/*
 * Shortens handles for log lines by passing one URI, or a list of them, to the platform's logging
 * string helpers.
 */
#include "HVXAgent/encryption/peers/PeerLookupLog.h"

#include "platform/log/LoggingStringForArray.h"
#include "platform/log/TruncatedLoggingString.h"

namespace hvx::encryption {

std::string loggableURI(std::string_view uri) { return QLTruncatedLoggingStringForString(uri); }

std::string loggableURIs(const std::vector<std::string>& uris) { return QLLoggingStringForArray(uris); }

}  // namespace hvx::encryption
