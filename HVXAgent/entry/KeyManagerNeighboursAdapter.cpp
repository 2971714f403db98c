/*
 * Answers the key manager's questions about the rest of the daemon by passing them to shared
 * instances looked up during the call. Nothing is stored here, so no call depends on an earlier
 * one. A null instance becomes an empty optional, false or no action, which means the caller
 * cannot tell a missing pairing manager from one that has no key to give.
 */
#include "HVXAgent/entry/KeyManagerNeighboursAdapter.h"

#include <memory>

#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "platform/device/PXDeviceSupport.h"

namespace hvx::entry {

std::optional<std::vector<uint8_t>> KeyManagerNeighboursAdapter::pairedDevicePublicKey() {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing ? pairing->pairedDevicePublicKey() : std::nullopt;
}

std::optional<std::vector<uint8_t>> KeyManagerNeighboursAdapter::pairedDevicePublicClassAKey() {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing ? pairing->pairedDevicePublicClassAKey() : std::nullopt;
}

std::optional<std::vector<uint8_t>> KeyManagerNeighboursAdapter::pairedDevicePublicClassCKey() {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing ? pairing->pairedDevicePublicClassCKey() : std::nullopt;
}

void KeyManagerNeighboursAdapter::resumeSessionNegotiation() {
  if (std::shared_ptr<HVXOTRController> otr = HVXOTRController::sharedInstance()) otr->resumeSessionNegotiation();
}

bool KeyManagerNeighboursAdapter::isInternalInstall() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  return device && device->isInternalInstall();
}

std::optional<std::string> KeyManagerNeighboursAdapter::productBuildVersion() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  if (!device) return std::nullopt;
  std::string build = device->productBuildVersion();
  // An empty build string becomes no value, so the caller sees one form of "unknown" whether the
  // device support is missing or has no build to report.
  if (build.empty()) return std::nullopt;
  return build;
}

}  // namespace hvx::entry
