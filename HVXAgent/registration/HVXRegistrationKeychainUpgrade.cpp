/*
 * Brings a stored registration blob to the current layout. The blob function reads the stored
 * version, refuses what it cannot handle and runs one step for each version still to go; the V0
 * step turns a single registration dictionary into two service entries. Both work on copies, so
 * the caller's dictionary stays as it was.
 */
#include "HVXAgent/registration/HVXRegistrationKeychainUpgrade.h"

#include <cstdint>
#include <string>

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/RegistrationDictionaryKeys.h"
#include "HVXAgent/registration/api/RegistrationLogRedaction.h"
#include "platform/foundation/HVXKeychainNames.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/log/QLLog.h"

namespace keys = hvx::registration::keys;

namespace {

// A key missing from the source leaves the target's own value in place.
void copyKey(const hvx::ValueDictionary& from, std::string_view fromKey, hvx::ValueDictionary& to,
             std::string_view toKey) {
  if (const hvx::Value* value = from.find(fromKey)) to.set(std::string(toKey), *value);
}

}  // namespace

std::optional<hvx::ValueDictionary> HVXRegistrationKeychainUpgradeV0ToV1(const hvx::ValueDictionary* dictionary) {
  if (!dictionary || dictionary->empty()) {
    QLLog("Unable to upgrade an empty keychain data from V0 to V1");
    return std::nullopt;
  }
  // Both entries start as full copies, so V0 keys that are not renamed carry over.
  hvx::ValueDictionary calling = *dictionary;
  hvx::ValueDictionary messaging = *dictionary;

  std::optional<int64_t> type;
  if (const hvx::Value* typeValue = dictionary->find(keys::kType)) {
    type = HVXVexloRegistration::integerValueOfNumber(*typeValue);
  }
  // An absent type equals neither number, so no IDs are added then. With type 1, phone number "a"
  // and user ID "b", both copies gain main ID "a" and profile ID "b"; with type 0 they gain the
  // main ID alone.
  if (type == 0 || type == 1) {
    for (hvx::ValueDictionary* copy : {&calling, &messaging}) {
      copyKey(*dictionary, keys::kV0PhoneNumber, *copy, keys::kMainID);
      if (type == 1) copyKey(*dictionary, keys::kV0UserID, *copy, keys::kProfileID);
    }
  }
  // Taken from the untouched input, so it holds the V0 keys without the additions made above.
  calling.set(std::string(keys::kMigratedV0Dictionary), hvx::Value(*dictionary));
  messaging.set(std::string(keys::kMigratedV0Dictionary), hvx::Value(*dictionary));
  calling.set(std::string(keys::kService),
              StringForHVXRegistrationServiceType(HVXRegistrationServiceTypePellux).value_or(""));
  messaging.set(std::string(keys::kService),
                StringForHVXRegistrationServiceType(HVXRegistrationServiceTypeQalmo).value_or(""));

  hvx::ValueDictionary upgraded;
  upgraded.set(std::string(keys::kBlobVersion), uint64_t{1});
  upgraded.set(std::string(keys::kBlobData), hvx::Value::Array{hvx::Value(std::move(calling)), hvx::Value(std::move(messaging))});
  return upgraded;
}

std::optional<hvx::ValueDictionary> HVXRegistrationKeychainUpgradeBlob(const hvx::ValueDictionary* dictionary) {
  if (!dictionary || dictionary->empty()) return std::nullopt;
  uint64_t version = 0;
  if (const hvx::Value* stored = dictionary->find(keys::kBlobVersion)) {
    // A version that is present but does not read as an unsigned number is refused, not taken as
    // 0.
    std::optional<uint64_t> number = stored->uint64Value();
    if (!number) return std::nullopt;
    version = *number;
  }
  if (version > HVXKeychainBlobCurrentVersion) {
    QLLog("Invalid keychain dict version (%d) -- current is %d", version, HVXKeychainBlobCurrentVersion);
    return std::nullopt;
  }
  QLLog("Updating keychain dict to current version (%d)", HVXKeychainBlobCurrentVersion);
  QLLog("Keychain dictionary before upgrade : %@", hvx::registration::redactedDescription(hvx::Value(*dictionary)));
  std::optional<hvx::ValueDictionary> current = *dictionary;
  // One step per version; version 0 to 1 is the only one there is.
  for (uint64_t step = version; step < HVXKeychainBlobCurrentVersion && current; ++step) {
    if (step == 0) {
      QLLog("  => Updating from V0 to V1");
      current = HVXRegistrationKeychainUpgradeV0ToV1(&*current);
    }
  }
  if (current) {
    QLLog("Keychain dictionary after upgrade : %@", hvx::registration::redactedDescription(hvx::Value(*current)));
  }
  return current;
}
