#pragma once

#include <cstdint>

namespace platform {

// The status of a credential-store call. The numbers are the ones the callers compare against, so
// they must not change. A caller may see any other value only through the test hooks.
enum class KeychainStatus : int32_t {
  success = 0,
  // No item has that service, account (and access group).
  itemNotFound = -25300,
  // The item's protection class cannot be used in the current lock state.
  classUnavailable = -25308,
  // The store is being upgraded; the caller should try again later.
  storeUpgrading = -34019,
  // The store could not read or write: an I/O or database error, a damaged row, a value whose
  // authentication failed, a missing or damaged key file. Never means "not found".
  storeFailure = -26276,
  // The call itself is wrong: an empty service, an unknown protection class, non-zero flags.
  badParameter = -50,
};

inline int32_t statusCode(KeychainStatus status) { return static_cast<int32_t>(status); }

}  // namespace platform
