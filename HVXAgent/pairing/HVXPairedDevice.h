#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::pairing {

class HVXPairedDevice;
using PairedDeviceRef = std::shared_ptr<const HVXPairedDevice>;

// The record of one companion device paired with this device. Immutable: every change is a new
// record made by one of the copy factories, which keep the source's versions and capability
// flags unless they replace them. Only `properties` is stored (persistedProperties); the three
// protocol versions and the capability flags live in memory until the device announces them
// again. Property keys are the device-property constants (platform/foundation). A value of
// another kind than its key's (a string under a key, say) reads as absent everywhere. Records
// are shared between threads; every method is a pure read.
class HVXPairedDevice {
 public:
  // The designated initialiser. `properties` is kept as given, except that the service minimum
  // compatibility version only rises: the record carries the larger of the value stored under
  // HVXDeviceServicePropertyMinCompatibilityVersion and `serviceMinCompatibilityVersion` (an
  // absent one counts as 0), and the properties follow it upwards.
  HVXPairedDevice(hvx::ValueDictionary properties, std::optional<uint32_t> pairingProtocolVersion,
                  std::optional<uint32_t> minCompatibilityVersion, std::optional<uint32_t> maxCompatibilityVersion,
                  std::optional<uint32_t> serviceMinCompatibilityVersion, std::optional<uint64_t> capabilityFlags);

  // A stored record: the designated initialiser with every number absent.
  static PairedDeviceRef initWithProperties(hvx::ValueDictionary properties);

  // A newly paired device: its Bluetooth identifier, the default paired and local device flags,
  // the placeholder identity, private data holding only the default paired device's unique ID
  // and a push token of 80 zero bytes. No unique ID, keys or active flag yet (isPairing).
  static PairedDeviceRef initWithCBUUID(std::string_view cbuuid);

  // Copies. Each gives null, with the warning "<name> received nil pairedDevice", for a null
  // source.
  // The active flag set to `isActive`.
  static PairedDeviceRef initWithPairedDeviceIsActive(const PairedDeviceRef& source, bool isActive);
  // New capability flags (hasCapabilityFlags even for 0).
  static PairedDeviceRef initWithPairedDeviceCapabilityFlags(const PairedDeviceRef& source, uint64_t capabilityFlags);
  // Merged with the paired device's own device-info payload: its three public keys, unique ID,
  // name, hardware version and push token where the payload has them (of the right kind), and
  // its private data entries over the old ones when it has at least one.
  static PairedDeviceRef initWithPairedDeviceDeviceInfoPayload(const PairedDeviceRef& source,
                                                               const hvx::ValueDictionary& payload);
  // New versions and private data (none removes it); the unique ID only when non-empty. The
  // service minimum cannot drop below the stored one.
  static PairedDeviceRef
  initWithPairedDeviceDeviceUniqueIDPairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersionPrivateData(
      const PairedDeviceRef& source, const std::string& deviceUniqueID, uint32_t pairingProtocolVersion,
      uint32_t minCompatibilityVersion, uint32_t maxCompatibilityVersion, uint16_t serviceMinCompatibilityVersion,
      std::optional<hvx::ValueDictionary> privateData);

  // A copy without the class A and class C public keys; the class D key stays.
  PairedDeviceRef pairedDeviceWithoutSecuredEncryptionKeys() const;

  const hvx::ValueDictionary& properties() const { return properties_; }
  std::optional<std::string> cbuuid() const;
  std::optional<std::string> uniqueID() const;
  bool isActive() const;
  std::optional<hvx::Data> publicClassAKey() const;
  std::optional<hvx::Data> publicClassCKey() const;
  std::optional<hvx::Data> publicClassDKey() const;
  std::optional<hvx::Data> pushToken() const;
  std::optional<hvx::ValueDictionary> privateData() const;
  std::optional<std::string> buildVersion() const;
  std::optional<std::string> productVersion() const;
  std::optional<std::string> productName() const;

  // The numbers, with their defaults when absent: 0, 0xFFFFFFFF, 0xFFFFFFFF, 0 and 0.
  uint32_t pairingProtocolVersion() const { return pairingProtocolVersion_.value_or(0); }
  uint32_t minCompatibilityVersion() const { return minCompatibilityVersion_.value_or(0xFFFFFFFFu); }
  uint32_t maxCompatibilityVersion() const { return maxCompatibilityVersion_.value_or(0xFFFFFFFFu); }
  uint32_t serviceMinCompatibilityVersion() const { return serviceMinCompatibilityVersion_.value_or(0); }
  uint64_t capabilityFlags() const { return capabilityFlags_.value_or(0); }
  bool hasCapabilityFlags() const { return capabilityFlags_.has_value(); }

  // All three public keys are present (an empty one counts).
  bool hasAllPublicKeys() const;
  bool isPairing() const { return !hasAllPublicKeys(); }

  // The stored form: the properties.
  hvx::ValueDictionary persistedProperties() const { return properties_; }

  // The client form: the properties without the public keys and the identifier, the unique ID
  // under HVXDevicePropertyIdentifierOverride and the versions that are present.
  hvx::ValueDictionary dictionaryRepresentation() const;

  // Log forms; push token and keys print truncated.
  std::string description() const;
  std::string shortDescription() const;

 private:
  std::string baseDescription() const;

  hvx::ValueDictionary properties_;
  std::optional<uint32_t> pairingProtocolVersion_;
  std::optional<uint32_t> minCompatibilityVersion_;
  std::optional<uint32_t> maxCompatibilityVersion_;
  std::optional<uint32_t> serviceMinCompatibilityVersion_;
  std::optional<uint64_t> capabilityFlags_;
};

// `value` (a record's properties, a payload, a list of them) for a log line, with the values under
// the push-token, key and identity names of docs/formats.md truncated. Any thread.
std::string pairedDeviceLogDescription(const hvx::Value& value);

}  // namespace hvx::pairing
