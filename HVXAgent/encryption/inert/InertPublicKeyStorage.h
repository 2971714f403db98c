#pragma once

#include "HVXAgent/encryption/api/HVXPublicKeyStorage.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::encryption {

// Stands in for the public-key store: holds no keys.
class InertPublicKeyStorage final : public ::HVXPublicKeyStorage {
 public:
  void clearCache() override { logNotYetAvailable("HVXPublicKeyStorage", "clearCache"); }
  void logState() override { logNotYetAvailable("HVXPublicKeyStorage", "logState"); }
};

}  // namespace hvx::encryption
