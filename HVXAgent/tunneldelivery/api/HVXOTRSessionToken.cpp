/*
 * Builds OTR session names; the named form extends the shared one, so both keep the same prefix.
 */
#include "HVXAgent/tunneldelivery/api/HVXOTRSessionToken.h"

std::string HVXOTRSessionTokenCreate(uint32_t priority, uint32_t dataProtectionClass) {
  return "hvxotr-" + std::to_string(priority) + "-" + std::to_string(dataProtectionClass);
}

std::string HVXOTRNamedSessionTokenCreate(uint32_t priority, uint32_t dataProtectionClass,
                                          std::string_view connectionID) {
  // An empty connection ID still adds the hyphen: "hvxotr-300-1-" differs from the shared
  // "hvxotr-300-1".
  return HVXOTRSessionTokenCreate(priority, dataProtectionClass) + "-" + std::string(connectionID);
}
