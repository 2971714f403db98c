#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/pairing/HVXPairedDevice.h"
#include "HVXAgent/pairing/HVXPairedDevicePersister.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/value/Value.h"

namespace pairing_test {

using hvx::pairing::HVXPairedDevice;
using hvx::pairing::PairedDeviceRef;

// The stored properties of a fully paired device: identifier, unique ID, three keys, push token.
inline hvx::ValueDictionary keyedProperties(const std::string& cbuuid, const std::string& uniqueID) {
  hvx::ValueDictionary properties;
  properties.set(std::string(HVXDevicePropertyBTUUID), hvx::Value(cbuuid));
  properties.set(std::string(HVXDevicePropertyIdentifier), hvx::Value(uniqueID));
  properties.set(std::string(HVXDevicePropertyEncryptionClassAKey), hvx::Value(hvx::Data{0xA1, 0xA2}));
  properties.set(std::string(HVXDevicePropertyEncryptionClassCKey), hvx::Value(hvx::Data{0xC1, 0xC2}));
  properties.set(std::string(HVXDevicePropertyEncryptionKey), hvx::Value(hvx::Data{0xD1, 0xD2}));
  properties.set(std::string(HVXDevicePropertyPushToken), hvx::Value(hvx::Data(32, 0x7E)));
  return properties;
}

inline PairedDeviceRef keyedDevice(const std::string& cbuuid, const std::string& uniqueID, bool active = false) {
  hvx::ValueDictionary properties = keyedProperties(cbuuid, uniqueID);
  properties.set(std::string(HVXDevicePropertyIsActivePairedDevice), hvx::Value(active));
  return HVXPairedDevice::initWithProperties(std::move(properties));
}

// The identifiers of `devices`, in order ("" for a record without one); active ones end in "*".
inline std::vector<std::string> identifiers(const std::vector<PairedDeviceRef>& devices) {
  std::vector<std::string> out;
  for (const PairedDeviceRef& device : devices) {
    out.push_back(device->cbuuid().value_or("") + (device->isActive() ? "*" : ""));
  }
  return out;
}

// A persister in memory that fails on command: `failSaves` makes every save answer false
// (storing nothing) until cleared; `readable` false makes loads answer none. Counts saves. Any
// thread.
class MemoryPersister : public hvx::pairing::HVXPairedDevicePersister {
 public:
  std::optional<std::vector<PairedDeviceRef>> loadPairedDevices() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!readable) return std::nullopt;
    return stored;
  }
  bool savePairedDevices(const std::vector<PairedDeviceRef>& devices) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++saves;
    if (failSaves) return false;
    stored = devices;
    return true;
  }

  std::vector<PairedDeviceRef> stored;
  bool readable = true;
  bool failSaves = false;
  int saves = 0;

 private:
  std::mutex mutex_;
};

}  // namespace pairing_test
