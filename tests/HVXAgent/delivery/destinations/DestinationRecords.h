/*
 * Turns a short description of a device into the property dictionary that the destination code
 * reads, leaving out the key of any optional value not given, so tests can also cover records that
 * lack a property. The ready-made records all go through deviceRecord and differ in token and IDs,
 * so a result shows which record it came from. Each call builds a new dictionary, so a test may
 * change its copy without affecting others.
 */
#pragma once

// Device records and token destinations for the destination tests: the account's default
// paired device, another device of the account, and a device only the service's account-based
// account knows.

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/strings/TokenURIs.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

namespace destination_test {

using hvx::Value;
using hvx::ValueDictionary;

// The one URI shared by every record and the default for token destinations, so records cannot be
// told apart by it.
inline const std::string kMe = "mailto:me@example.com";
inline const hvx::Data kPairedToken{0xAA, 0x01};
inline const hvx::Data kOtherToken{0xBB, 0x02};
inline const hvx::Data kVexloToken{0xCC, 0x03};
inline const std::string kPlaceholderID(HVXDeviceDefaultPairedDeviceUniqueID);

// The records below fill this by position, so a reordered or inserted field would silently shift
// their values.
struct DeviceShape {
  hvx::Data token;
  std::optional<std::string> uniqueID;
  std::optional<std::string> identifierOverride;
  std::optional<std::string> btID;
  bool defaultPaired = false;
};

// The unique ID sits one level down, inside the private device data, while the other IDs are
// top-level properties.
inline ValueDictionary deviceRecord(const DeviceShape& shape) {
  ValueDictionary record;
  record.set(std::string(HVXDevicePropertyPushToken), Value(shape.token));
  ValueDictionary identity{{std::string(HVXDevicePropertyIdentitiesURI), Value(kMe)}};
  record.set(std::string(HVXDevicePropertyIdentities), Value(Value::Array{Value(identity)}));
  if (shape.uniqueID) {
    record.set(std::string(HVXDevicePropertyPrivateDeviceData),
               Value(ValueDictionary{{std::string(HVXPrivateDeviceDataUniqueID), Value(*shape.uniqueID)}}));
  }
  if (shape.identifierOverride) {
    record.set(std::string(HVXDevicePropertyIdentifierOverride), Value(*shape.identifierOverride));
  }
  if (shape.btID) record.set(std::string(HVXDevicePropertyBTUUID), Value(*shape.btID));
  // Stored only when true; the other records lack the key and never hold false.
  if (shape.defaultPaired) record.set(std::string(HVXDevicePropertyDefaultPairedDevice), Value(true));
  return record;
}

inline ValueDictionary pairedRecord() {
  return deviceRecord({kPairedToken, "Paired-UID", "Paired-Override", "BT-P", true});
}
inline ValueDictionary otherRecord() { return deviceRecord({kOtherToken, "Other-UID", std::nullopt, "BT-O"}); }
inline ValueDictionary vexloOnlyRecord() { return deviceRecord({kVexloToken, "Vexlo-UID", std::nullopt, "BT-V"}); }

// Expects a token and URI that can be combined into an ID, since the result is dereferenced
// directly.
inline std::string tokenDestination(const hvx::Data& token, const std::string& uri = kMe) {
  return *HVXCopyIDForTokenWithURI(token, uri);
}

inline ValueDictionary entry(const std::string& btID, const std::string& deviceID,
                             const std::optional<std::string>& sessionID = std::nullopt) {
  ValueDictionary local{{"bt-id", Value(btID)}, {"device-id", Value(deviceID)}};
  if (sessionID) local.set("session-id", Value(*sessionID));
  return local;
}

}  // namespace destination_test
