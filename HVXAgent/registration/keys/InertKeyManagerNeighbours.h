#pragma once

#include "HVXAgent/registration/keys/KeyManagerNeighbours.h"

namespace hvx::registration::keys {

// The neighbours of a key manager made without any: no paired device, nothing to resume, a
// customer install of unknown build. Each call logs "not yet available" once per process.
class InertKeyManagerNeighbours : public KeyManagerNeighbours {
 public:
  std::optional<std::vector<uint8_t>> pairedDevicePublicKey() override;
  std::optional<std::vector<uint8_t>> pairedDevicePublicClassAKey() override;
  std::optional<std::vector<uint8_t>> pairedDevicePublicClassCKey() override;
  void resumeSessionNegotiation() override;
  bool isInternalInstall() override { return false; }
  std::optional<std::string> productBuildVersion() override { return std::nullopt; }
};

}  // namespace hvx::registration::keys
