#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hvx::store {

// The message pipeline's re-scan handed to the installed ResourceAvailability; without one it
// logs "not yet available". Main queue.
void forwardResourceAvailabilityChanged(const std::vector<std::string>& identifiers,
                                        const std::optional<std::vector<int64_t>>& priorities,
                                        const std::optional<std::vector<uint64_t>>& dataProtectionClasses);

}  // namespace hvx::store
