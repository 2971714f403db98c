#pragma once

#include <string>

#include "platform/instances/SharedInstance.h"

// The stored session keys of the OTR sessions with the paired device, by session token; created
// on first use.
class HVXOTRKeyStorage : public hvx::SharedInstance<HVXOTRKeyStorage> {
 public:
  virtual ~HVXOTRKeyStorage() = default;

  // Removes the stored session key of the token; a token without one changes nothing. Any queue.
  virtual void removeSessionKeyForToken(const std::string& token) = 0;
  // Removes every stored session key, on the main queue (returns at once). The default answers
  // as a storage with no keys: nothing to remove. Any queue.
  virtual void removeSessionKeyForAllTokenFromMainQueue() {}
};
