#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/value/Value.h"
#include "tests/HVXAgent/pairing/fakes/QuietPairingManager.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietUTunDeliveryController.h"

namespace devices_test {

using hvx::Data;
using hvx::Value;
using hvx::ValueDictionary;

// Makes an owning string of a property-name constant, for use as a dictionary key.
inline std::string k(std::string_view name) { return std::string(name); }
// Copies the bytes of the text without a terminator: token("t1") holds two bytes, and token("") is
// an empty Data, which is not the same as having no token.
inline Data token(const std::string& text) { return Data(text.begin(), text.end()); }

// One entry of a server's dependent registrations, built by chained setters.
class DeviceEntry {
 public:
  DeviceEntry& service(std::string value) {
    service_ = std::move(value);
    return *this;
  }
  DeviceEntry& pushToken(std::string value) {
    pushToken_ = std::move(value);
    return *this;
  }
  DeviceEntry& uniqueID(std::string value) {
    uniqueID_ = std::move(value);
    return *this;
  }
  DeviceEntry& registrationDate(double value) {
    registrationDate_ = value;
    return *this;
  }
  DeviceEntry& uris(std::vector<std::string> value) {
    uris_ = std::move(value);
    return *this;
  }
  DeviceEntry& subServices(std::vector<std::string> value) {
    subServices_ = std::move(value);
    return *this;
  }
  DeviceEntry& name(std::string value) {
    name_ = std::move(value);
    return *this;
  }
  // An extra "tag" entry telling entries of the same device apart.
  DeviceEntry& tag(std::string value) {
    tag_ = std::move(value);
    return *this;
  }

  // A field that was not set leaves its key out, except the service, which has a default. Because
  // the push token is optional, pushToken("") still writes an empty token, so tests can tell an
  // empty value from a missing one.
  Value build() const {
    ValueDictionary entry{{k(HVXDevicePropertyService), Value(service_)}};
    if (pushToken_) entry.set(k(HVXDevicePropertyPushToken), Value(token(*pushToken_)));
    ValueDictionary privateData;
    if (uniqueID_) privateData.set(k(HVXPrivateDeviceDataUniqueID), Value(*uniqueID_));
    if (registrationDate_) privateData.set(k(HVXPrivateDeviceDataRegistrationDate), Value(*registrationDate_));
    // The unique ID and the registration date sit one level down, in the private data. That
    // dictionary is added when at least one of them is set, so a bare DeviceEntry() yields an
    // entry with no private data and therefore no unique ID.
    if (!privateData.empty()) entry.set(k(HVXDevicePropertyPrivateDeviceData), Value(privateData));
    Value::Array identities;
    for (const std::string& uri : uris_) {
      identities.emplace_back(ValueDictionary{{k(HVXDevicePropertyIdentitiesURI), Value(uri)}});
    }
    // An empty URI list counts as unset and leaves the key out, whereas subServices({}) writes an
    // empty array under its key.
    if (!identities.empty()) entry.set(k(HVXDevicePropertyIdentities), Value(identities));
    if (subServices_) {
      Value::Array names;
      for (const std::string& name : *subServices_) names.emplace_back(name);
      entry.set(k(HVXDevicePropertySubServices), Value(names));
    }
    if (name_) entry.set(k(HVXDevicePropertyName), Value(*name_));
    if (tag_) entry.set("tag", Value(*tag_));
    return Value(entry);
  }

 private:
  std::string service_ = "com.vexlo.torvik";
  std::optional<std::string> pushToken_;
  std::optional<std::string> uniqueID_;
  std::optional<double> registrationDate_;
  std::vector<std::string> uris_;
  std::optional<std::vector<std::string>> subServices_;
  std::optional<std::string> name_;
  std::optional<std::string> tag_;
};

inline Value device(const DeviceEntry& entry) { return entry.build(); }

// A pairing manager whose paired devices the test sets. Main queue (the test's thread).
class DevicePairingManager final : public hvx::pairing::testing::QuietPairingManager {
 public:
  // Nothing keeps these fields in step: setting active does not add it to all, nor does it change
  // paired or pairedDeviceValue. A test that needs a consistent pairing sets each field itself.
  std::optional<std::string> active;
  std::set<std::string> all;
  bool paired = false;
  std::optional<ValueDictionary> pairedDeviceValue;
  std::optional<std::string> btUUID;
  std::optional<ValueDictionary> privateData;
  uint64_t protocolVersion = 0, minVersion = 0, maxVersion = 0, serviceMinVersion = 0;
  std::map<std::string, ValueDictionary> devicesByID;

  std::optional<std::string> pairedDeviceUniqueID() const override { return active; }
  std::set<std::string> allPairedUniqueIDs() const override { return all; }
  // Follows the set of IDs and not the paired flag: with one ID in all and paired left false, this
  // answers true while isPaired() answers false.
  bool isCurrentDevicePairedOrPairing() const override { return !all.empty(); }
  std::optional<Data> pairedDevicePublicKey() const override { return std::nullopt; }
  std::optional<Data> pairedDevicePublicClassAKey() const override { return std::nullopt; }
  std::optional<Data> pairedDevicePublicClassCKey() const override { return std::nullopt; }
  bool isPaired() const override { return paired; }
  std::optional<ValueDictionary> pairedDevice() const override { return pairedDeviceValue; }
  std::optional<std::string> pairedDeviceUUIDString() const override { return btUUID; }
  std::optional<ValueDictionary> pairedDevicePrivateData() const override { return privateData; }
  uint64_t pairedDevicePairingProtocolVersion() const override { return protocolVersion; }
  uint64_t pairedDeviceMinCompatibilityVersion() const override { return minVersion; }
  uint64_t pairedDeviceMaxCompatibilityVersion() const override { return maxVersion; }
  uint64_t pairedDeviceServiceMinCompatibilityVersion() const override { return serviceMinVersion; }
  std::optional<ValueDictionary> pairedDeviceForUniqueID(const std::string& uniqueID) const override {
    auto it = devicesByID.find(uniqueID);
    // One branch is wrapped in an optional because std::nullopt and a plain ValueDictionary have
    // no common type for the conditional operator.
    return it == devicesByID.end() ? std::nullopt : std::optional<ValueDictionary>(it->second);
  }
};

// A paired-device delivery controller that records the Bluetooth identifiers it is given and
// answers locked peers from tables the test fills. Main queue (the test's thread).
class RecordingDeliveryController final : public hvx::tunneldelivery::testing::QuietUTunDeliveryController {
 public:
  std::vector<std::pair<std::string, std::string>> updatedUUIDs;
  std::vector<std::map<std::string, std::string>> cbuuidMaps;
  std::map<std::string, std::string> lockedPeers;  // Bluetooth identifier or session ID -> unique ID
  std::map<std::string, std::string> sessionIDs;   // Bluetooth identifier -> session ID
  // Held weakly, so registering does not keep a delegate alive, and a test must lock an element
  // before using it. Removal does nothing in this fake, so the vector lists past registrations,
  // not the current ones.
  std::vector<std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate>> connectivityDelegates;

  void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate>) override {}
  void addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate> delegate) override {
    connectivityDelegates.push_back(std::move(delegate));
  }
  void removeConnectivityDelegate(const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>&) override {}
  void setTopics(const std::set<std::string>&) override {}
  void admissionPolicyChangedForTopicAllowed(const std::optional<std::string>&, bool) override {}
  void defaultPeerSetLinkPreferences(const std::string&) override {}
  void localAccountSetupCompleted() override {}
  bool defaultPeerIsConnected() const override { return false; }
  bool defaultPeerIsNearby() const override { return false; }
  bool defaultPeerIsCloudConnected() const override { return false; }
  void deviceWithUniqueIDUpdatedUUID(const std::optional<std::string>& uniqueID, const std::string& uuid) override {
    // A missing unique ID is recorded as the text "(null)", so the call still leaves a pair that a
    // test can compare.
    updatedUUIDs.emplace_back(uniqueID.value_or("(null)"), uuid);
  }
  // Each call appends a whole map, so the size of the vector is the number of calls, and an empty
  // vector means that no map was handed over.
  void setDeviceUniqueIDToCBUUID(const std::map<std::string, std::string>& map) override { cbuuidMaps.push_back(map); }
  // One table serves both kinds of identifier, so a peer that should be found by its Bluetooth
  // identifier and by its session ID needs two entries.
  std::optional<std::string> lockedVelithPeerID(const std::string& identifier) const override {
    auto it = lockedPeers.find(identifier);
    return it == lockedPeers.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> sessionIDforPeer(const std::string& cbUUID) const override {
    auto it = sessionIDs.find(cbUUID);
    return it == sessionIDs.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

}  // namespace devices_test
