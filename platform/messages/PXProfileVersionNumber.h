#pragma once

#include <cstdint>
#include <optional>

// The version of the account-profile protocol, sent as "x-protocol-version" (text) and "xp"
// (number) with the profile requests. Always 2 in this system; none only while a test says the
// version is not available. Any thread.
std::optional<int64_t> PXProfileVersionNumber();

namespace hvx {

// Makes PXProfileVersionNumber give `version` (none: not available) until reset. Any thread.
void setProfileVersionNumberForTesting(std::optional<int64_t> version);
void resetProfileVersionNumberForTesting();

}  // namespace hvx
