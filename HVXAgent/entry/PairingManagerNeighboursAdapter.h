#pragma once

#include "HVXAgent/pairing/PairingManagerNeighbours.h"

namespace hvx::entry {

// The pairing manager's neighbours in halvixd: the registration key manager, the system
// monitor, the credential store's flag item, this device (HVXCurrentDevice, the device-support
// facts), the daemon's preference domain, the OTR controller and its key storage, the
// paired-device delivery controller, the device-state notifier and the remote-credential
// facility, each asked for at the moment of the call. A missing instance answers as a device
// without it: no key, not locked, nothing done.
class PairingManagerNeighboursAdapter final : public hvx::pairing::PairingManagerNeighbours {
 public:
  bool isUsingSecureStorageForClassA() override;
  bool isUsingSecureStorageForClassC() override;
  bool migrateToSecureStorageForClassA() override;
  bool migrateToSecureStorageForClassC() override;
  void regeneratePairingIdentitiesIncludingClassD(bool includeClassD) override;
  bool isUnderDataProtectionLock() override;
  bool isUnderFirstDataProtectionLock() override;
  bool readRegenerationFlagItem(std::vector<uint8_t>* data, int32_t* status) override;
  bool writeRegenerationFlagItem(const std::vector<uint8_t>& data, int32_t* status) override;
  bool removeRegenerationFlagItem(int32_t* status) override;
  std::optional<std::string> deviceIdentifier() override;
  std::optional<std::vector<uint8_t>> encryptionClassAKey() override;
  std::optional<std::vector<uint8_t>> encryptionClassCKey() override;
  std::optional<std::vector<uint8_t>> encryptionClassDKey() override;
  bool hasAllEncryptionKeys() override;
  hvx::pairing::LocalDeviceFacts localDeviceFacts() override;
  std::optional<std::string> pipePeripheralUUID() override;
  void setPipePeripheralUUID(const std::string& uuid) override;
  void resumeSessionNegotiation() override;
  void removeSessionKeyForToken(const std::string& token) override;
  void suspendSessionNegotiationAskedByPairedDevice(const std::string& token, bool askedByPairedDevice) override;
  void setPendingCloudFlagOnDefaultPeer() override;
  void updateStateForDeviceWithUniqueID(const std::string& deviceUniqueID) override;
  void sendLocalDeviceInfoRequest() override;
};

}  // namespace hvx::entry
