#pragma once

#include <optional>
#include <string>

#include "platform/value/ValueDictionary.h"

// The system's preferred account of each service, as the operating system's account service
// would keep it: service name ("Qalmo", ...) -> {"guid": the account's unique ID}. Held in
// memory for the process; a control command (preferred-account) or a test sets it.

// A copy of the map; empty when nothing was set. Any thread.
hvx::ValueDictionary QLPreferredAccountMap();

namespace platform {

// Sets the preferred account of `serviceName` to `uniqueID`, or removes the entry for none.
// Does not announce the change (see preferredAccountDidChange). Any thread.
void setPreferredAccountForService(const std::string& serviceName, const std::optional<std::string>& uniqueID);

// Tests: empties the map.
void resetPreferredAccountMapForTesting();

}  // namespace platform
