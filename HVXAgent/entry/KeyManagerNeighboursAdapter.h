#pragma once

#include "HVXAgent/registration/keys/KeyManagerNeighbours.h"

namespace hvx::entry {

// The key manager's neighbours in halvixd: the paired device's keys from the pairing manager,
// session resumption from the OTR controller, and the build facts from PXDeviceSupport, each
// asked for at the moment of the call. Without a pairing manager no device is paired (no key).
class KeyManagerNeighboursAdapter final : public hvx::registration::keys::KeyManagerNeighbours {
 public:
  std::optional<std::vector<uint8_t>> pairedDevicePublicKey() override;
  std::optional<std::vector<uint8_t>> pairedDevicePublicClassAKey() override;
  std::optional<std::vector<uint8_t>> pairedDevicePublicClassCKey() override;
  void resumeSessionNegotiation() override;
  bool isInternalInstall() override;
  std::optional<std::string> productBuildVersion() override;
};

}  // namespace hvx::entry
