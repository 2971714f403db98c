#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The names of the OTR sessions with the paired device: "hvxotr-<priority>-<class>" for the
// shared session of a priority and data-protection class, with "-<connection ID>" appended for a
// named connection's own session. Pure functions; any thread.
std::string HVXOTRSessionTokenCreate(uint32_t priority, uint32_t dataProtectionClass);
std::string HVXOTRNamedSessionTokenCreate(uint32_t priority, uint32_t dataProtectionClass, std::string_view connectionID);
