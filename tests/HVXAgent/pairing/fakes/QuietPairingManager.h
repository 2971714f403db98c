// A pairing manager without any paired or pairing device: every query answers none, 0, false or
// empty (a device's keys count as missing), the pairing flow changes nothing (an activation is
// not supported, 4), delegates are not kept and a gathering of this device's info completes at
// once with none. Tests, fuzz targets and benchmarks derive from it and override only what their
// case looks at.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "HVXAgent/pairing/api/HVXPairingManager.h"

namespace hvx::pairing::testing {

class QuietPairingManager : public ::HVXPairingManager {
 public:
  std::optional<std::string> pairedDeviceUniqueID() const override { return std::nullopt; }
  std::set<std::string> allPairedUniqueIDs() const override { return {}; }
  bool isCurrentDevicePairedOrPairing() const override { return false; }
  std::optional<hvx::Data> pairedDevicePublicKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassAKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassCKey() const override { return std::nullopt; }
  bool isPaired() const override { return false; }
  std::optional<hvx::ValueDictionary> pairedDevice() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePushToken() const override { return std::nullopt; }
  std::optional<std::string> pairedDeviceUUIDString() const override { return std::nullopt; }
  std::optional<hvx::ValueDictionary> pairedDevicePrivateData() const override { return std::nullopt; }
  uint64_t pairedDevicePairingProtocolVersion() const override { return 0; }
  uint64_t pairedDeviceMinCompatibilityVersion() const override { return 0; }
  uint64_t pairedDeviceMaxCompatibilityVersion() const override { return 0; }
  uint64_t pairedDeviceServiceMinCompatibilityVersion() const override { return 0; }
  std::optional<hvx::ValueDictionary> pairedDeviceForUniqueID(const std::string&) const override {
    return std::nullopt;
  }
  void addDelegate(std::weak_ptr<HVXPairingManagerDelegate>) override {}
  void removeDelegate(const HVXPairingManagerDelegate*) override {}
  std::optional<std::string> pairedDeviceBuildVersion() const override { return std::nullopt; }
  std::optional<std::string> pairedDeviceProductVersion() const override { return std::nullopt; }
  std::optional<std::string> pairedDeviceProductName() const override { return std::nullopt; }
  std::set<std::string> cbuuidsOfPairingDevices() const override { return {}; }
  std::set<std::string> cbuuidsOfPairedDevices() const override { return {}; }
  bool isMissingAnyPublicKeyForPairedDeviceWithCBUUID(const std::string&) const override { return true; }
  bool addLocalPairedDevice(const std::string&) override { return false; }
  bool removeLocalPairedDevice(const std::string&) override { return false; }
  int64_t activatePairedDeviceWithCBUUID(const std::string&) override { return 4; }
  void deactivatePairedDevices() override {}
  void ensureCommunicationWithActivePairedDeviceIsPossible() override {}
  bool setPairedDeviceInfo(const std::optional<hvx::ValueDictionary>&) override { return false; }
  bool
  updatePairedDeviceBuildVersionProductVersionProductNamePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersionCapabilityFlagsDeviceUniqueID(
      const std::string&, const std::string&, const std::string&, uint32_t, uint32_t, uint32_t, uint16_t, uint64_t,
      const std::string&) override {
    return false;
  }
  hvx::ValueDictionary localDevice() override { return {}; }
  void gatherLocalDeviceInfoWithCompletionBlock(GatherCompletion completion) override {
    if (completion) completion(std::nullopt);
  }
};

}  // namespace hvx::pairing::testing
