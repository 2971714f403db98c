#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "HVXAgent/store/api/HVXDIncomingMessage.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::store {

// The "e" value of a stored push message as the replay orders by it: an integer or a finite
// double, read as a double; any other value (text, a boolean, NaN) or none counts as absent.
// Pure.
std::optional<double> storedRemoteMessageOrderValue(const hvx::ValueDictionary& message);

// Orders stored push messages for the replay: those with an "e" value ascending, then those
// without one; records that compare equal keep the order the store gave them. Null records go
// last. Pure.
void sortStoredRemoteMessages(std::vector<std::shared_ptr<HVXDIncomingMessage>>& records);

}  // namespace hvx::store
