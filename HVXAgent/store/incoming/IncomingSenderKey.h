#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/encryption/api/HVXPublicKeyStorage.h"
#include "platform/value/Data.h"

namespace hvx::store {

// Whether the public-key store holds a key for `senderToken` as a device of `senderURI` (for
// the recipient `recipientURI` on `service`): the token is a device a lookup of the sender
// listed. Only then can a failure to open its message, or its report that it failed to open
// ours, come of a stale key, and forgetting the sender's devices make sense; a token no lookup
// listed is the sender's word alone and costs the sender's known devices nothing. Any queue.
inline bool incomingSenderTokenHasKey(const std::optional<hvx::Data>& senderToken, const std::string& senderURI,
                                      const std::optional<std::string>& recipientURI, const std::string& service) {
  std::shared_ptr<::HVXPublicKeyStorage> keys = ::HVXPublicKeyStorage::sharedInstance();
  return keys && senderToken && !senderToken->empty() &&
         keys->hasPublicKeyForTokenForURIFromURIForService(*senderToken, senderURI, recipientURI, service);
}

}  // namespace hvx::store
