#pragma once

#include "platform/instances/SharedInstance.h"

// The public-key store: the peers' and this device's public keys, saved on a timer. Any queue;
// guarded by its lock.
class HVXPublicKeyStorage : public hvx::SharedInstance<HVXPublicKeyStorage> {
 public:
  virtual ~HVXPublicKeyStorage() = default;

  // Empties the peer and personal key caches and the unique-ID-to-token map, and arms the save
  // so that the emptied store is written.
  virtual void clearCache() = 0;
  // Writes the key caches and the unique-ID-to-token map to the log.
  virtual void logState() = 0;
};
