#pragma once

#include <optional>
#include <string>

namespace hvx::lifecycle {

// The phone number of the first record, among the registration controller's tracked records,
// that registers a phone number; none without one. Main queue.
std::optional<std::string> trackedPhoneNumber();

}  // namespace hvx::lifecycle
