/*
 * Stands in for everything the pairing manager talks to, so a test can set conditions through
 * public fields, run the manager and read back what it did. Queries answer straight from the
 * fields. Successful migrations, flag writes and flag removals also update those fields, so a
 * later query sees their effect. A failure switch makes such a call log its attempt, report
 * failure and leave the state as it was. A separate helper builds the payload that arrives from
 * the other device.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/pairing/HVXPairingManager.h"
#include "HVXAgent/pairing/PairingManagerNeighbours.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/value/Value.h"

namespace pairing_test {

// The pairing manager's neighbours as the test sets them: the key manager, the lock state, the
// flag item of the credential store, this device, the OTR controller and the delivery
// controller. Every call that changes something is recorded in `events`, in order.
class FakePairingNeighbours : public hvx::pairing::PairingManagerNeighbours {
 public:
  // Key manager.
  bool secureA = true, secureC = true, migrateAWorks = true, migrateCWorks = true;
  // System monitor.
  bool locked = false, firstLocked = false;
  // Flag item: present, readable (else -25308), writes and removals work.
  bool flagPresent = false, flagReadable = true, flagWriteWorks = true, flagRemoveWorks = true;
  // This device.
  std::optional<std::vector<uint8_t>> myA{{0x0A}}, myC{{0x0C}}, myD{{0x0D}};
  std::optional<std::string> pipe;
  std::vector<std::string> events;
  // Counted apart from `events`, so info requests don't disturb an exact comparison of the log.
  int infoRequests = 0;

  // Matches the whole text: after "remove key T", asking for "remove key" counts 0.
  int count(const std::string& event) const {
    int n = 0;
    for (const std::string& e : events) n += e == event;
    return n;
  }
  // The events that start with `prefix`, in order.
  std::vector<std::string> eventsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& e : events) {
      // Searching backwards from position 0 can only match at the start, so this is a starts-with
      // test. The prefix "remove" finds both "remove flag" and "remove key T".
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

  bool isUsingSecureStorageForClassA() override { return secureA; }
  bool isUsingSecureStorageForClassC() override { return secureC; }
  bool migrateToSecureStorageForClassA() override {
    events.push_back("migrateA");
    if (migrateAWorks) secureA = true;
    return migrateAWorks;
  }
  bool migrateToSecureStorageForClassC() override {
    events.push_back("migrateC");
    if (migrateCWorks) secureC = true;
    return migrateCWorks;
  }
  void regeneratePairingIdentitiesIncludingClassD(bool includeClassD) override {
    // Only logs the request; `myA`, `myC` and `myD` keep their values, so a test that needs new
    // keys sets them itself.
    events.push_back(includeClassD ? "regenerate ACD" : "regenerate AC");
  }
  bool isUnderDataProtectionLock() override { return locked; }
  bool isUnderFirstDataProtectionLock() override { return firstLocked; }
  bool readRegenerationFlagItem(std::vector<uint8_t>* data, int32_t* status) override {
    // Readability is checked before presence, so an unreadable item reports -25308 even when it is
    // absent. The comma operator stores the status first and then returns false, leaving `data`
    // untouched.
    if (!flagReadable) return *status = -25308, false;
    if (!flagPresent) return *status = -25300, false;
    *data = {'r', 'e', 'g', 'e', 'n', 'e', 'r', 'a', 't', 'e', 'd'};
    return *status = 0, true;
  }
  bool writeRegenerationFlagItem(const std::vector<uint8_t>& data, int32_t* status) override {
    // The written bytes survive only as text in this event; a later read answers its own fixed
    // bytes, whatever was written.
    events.push_back("write flag " + std::string(data.begin(), data.end()));
    if (!flagWriteWorks) return *status = -25308, false;
    flagPresent = true;
    return *status = 0, true;
  }
  bool removeRegenerationFlagItem(int32_t* status) override {
    events.push_back("remove flag");
    // Presence is not checked, so removing an absent flag also succeeds with status 0.
    if (!flagRemoveWorks) return *status = -25308, false;
    flagPresent = false;
    return *status = 0, true;
  }
  std::optional<std::string> deviceIdentifier() override { return "THIS-DEVICE"; }
  std::optional<std::vector<uint8_t>> encryptionClassAKey() override { return myA; }
  std::optional<std::vector<uint8_t>> encryptionClassCKey() override { return myC; }
  std::optional<std::vector<uint8_t>> encryptionClassDKey() override { return myD; }
  // Tests whether each optional is set, not what it holds, so an empty vector still counts as a
  // key.
  bool hasAllEncryptionKeys() override { return myA && myC && myD; }
  hvx::pairing::LocalDeviceFacts localDeviceFacts() override {
    hvx::pairing::LocalDeviceFacts facts;
    facts.deviceName = "Test Host";
    facts.model = "Model 1";
    facts.supportsSMS = true;
    facts.productVersion = "1.0";
    return facts;
  }
  std::optional<std::string> pipePeripheralUUID() override { return pipe; }
  void setPipePeripheralUUID(const std::string& uuid) override {
    events.push_back("pipe " + uuid);
    pipe = uuid;
  }
  void resumeSessionNegotiation() override { events.push_back("resume"); }
  void removeSessionKeyForToken(const std::string& token) override { events.push_back("remove key " + token); }
  void suspendSessionNegotiationAskedByPairedDevice(const std::string& token, bool asked) override {
    events.push_back("suspend " + token + (asked ? " asked" : ""));
  }
  void setPendingCloudFlagOnDefaultPeer() override { events.push_back("cloud flag"); }
  void updateStateForDeviceWithUniqueID(const std::string& id) override { events.push_back("state " + id); }
  void sendLocalDeviceInfoRequest() override { ++infoRequests; }
};

// A device-info payload as the paired device sends it: its unique ID and the keys asked for.
inline hvx::ValueDictionary devicePayload(const std::string& uniqueID, bool classD, bool classA, bool classC) {
  // A key that isn't asked for is left out of the payload rather than set empty. The one-byte
  // values differ from this device's own 0x0A, 0x0C and 0x0D, so a mix-up of local and remote keys
  // shows.
  hvx::ValueDictionary payload;
  payload.set(std::string(HVXDevicePropertyIdentifier), hvx::Value(uniqueID));
  if (classD) payload.set(std::string(HVXDevicePropertyEncryptionKey), hvx::Value(hvx::Data{0xD1}));
  if (classA) payload.set(std::string(HVXDevicePropertyEncryptionClassAKey), hvx::Value(hvx::Data{0xA1}));
  if (classC) payload.set(std::string(HVXDevicePropertyEncryptionClassCKey), hvx::Value(hvx::Data{0xC1}));
  return payload;
}

}  // namespace pairing_test
