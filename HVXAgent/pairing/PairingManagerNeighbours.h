#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/ValueDictionary.h"

namespace hvx::pairing {

// This device's facts that its device-info dictionary carries (the device-support services).
struct LocalDeviceFacts {
  std::optional<std::string> deviceName;
  std::optional<std::string> model;
  bool supportsVexloPay = false;
  bool supportsHandoff = false;
  bool supportsTethering = false;
  bool supportsSMS = false;
  bool supportsMMS = false;
  bool isTelephonyDevice = false;
  std::optional<std::string> productBuildVersion;
  std::optional<std::string> productName;
  std::optional<std::string> productVersion;
  std::optional<std::string> deviceColor;
  std::optional<std::string> enclosureColor;
};

// Everything outside the pairing subsystem that the pairing manager asks or tells, so that the
// manager's flows run in tests over fakes; halvixd's adapter (HVXAgent/entry) reaches the
// installed objects at the moment of each call. Main queue.
class PairingManagerNeighbours {
 public:
  virtual ~PairingManagerNeighbours() = default;

  // ---- the registration key manager ----
  virtual bool isUsingSecureStorageForClassA() = 0;
  virtual bool isUsingSecureStorageForClassC() = 0;
  virtual bool migrateToSecureStorageForClassA() = 0;
  virtual bool migrateToSecureStorageForClassC() = 0;
  virtual void regeneratePairingIdentitiesIncludingClassD(bool includeClassD) = 0;

  // ---- the system monitor ----
  virtual bool isUnderDataProtectionLock() = 0;
  virtual bool isUnderFirstDataProtectionLock() = 0;

  // ---- the credential store: the has-regenerated flag item (status as QLKeychain.h) ----
  virtual bool readRegenerationFlagItem(std::vector<uint8_t>* data, int32_t* status) = 0;
  virtual bool writeRegenerationFlagItem(const std::vector<uint8_t>& data, int32_t* status) = 0;
  virtual bool removeRegenerationFlagItem(int32_t* status) = 0;

  // ---- this device ----
  virtual std::optional<std::string> deviceIdentifier() = 0;
  virtual std::optional<std::vector<uint8_t>> encryptionClassAKey() = 0;
  virtual std::optional<std::vector<uint8_t>> encryptionClassCKey() = 0;
  virtual std::optional<std::vector<uint8_t>> encryptionClassDKey() = 0;
  virtual bool hasAllEncryptionKeys() = 0;
  virtual LocalDeviceFacts localDeviceFacts() = 0;

  // ---- the daemon's preference domain: the pipe peripheral's identifier ----
  virtual std::optional<std::string> pipePeripheralUUID() = 0;
  virtual void setPipePeripheralUUID(const std::string& uuid) = 0;

  // ---- paired-device delivery and its OTR sessions ----
  virtual void resumeSessionNegotiation() = 0;
  virtual void removeSessionKeyForToken(const std::string& token) = 0;
  virtual void suspendSessionNegotiationAskedByPairedDevice(const std::string& token, bool askedByPairedDevice) = 0;
  virtual void setPendingCloudFlagOnDefaultPeer() = 0;

  // ---- the published per-device state ----
  virtual void updateStateForDeviceWithUniqueID(const std::string& deviceUniqueID) = 0;

  // ---- the credentials agent: asks the paired device for its device info (with retries) ----
  virtual void sendLocalDeviceInfoRequest() = 0;
};

}  // namespace hvx::pairing
