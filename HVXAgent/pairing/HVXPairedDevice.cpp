/*
 * Builds and reads records of a paired device: a property dictionary with version numbers and
 * capability flags kept beside it. Two builders start a record from properties or from a cbuuid;
 * the others copy an existing record, change the copy and leave the source as it was. All of them
 * end in the one constructor, which settles the service minimum version. The property getters read
 * the dictionary at each call, so there is no second copy to keep in step. For output, one method
 * gives a dictionary form without the encryption keys, and two others give log text.
 */
#include "HVXAgent/pairing/HVXPairedDevice.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/log/Logging.h"
#include "platform/log/TruncatedValueDescription.h"

namespace hvx::pairing {
namespace {

// Size of the filler push token in a record made by initWithCBUUID. A device info payload replaces
// the whole token, so later tokens need not have this length.
constexpr size_t kNewDevicePushTokenLength = 80;

// Values printed truncated in the records' log lines (docs/formats.md, "Names whose values a
// description truncates").
constexpr std::string_view kTruncatedNames[] = {
    HVXDevicePropertyPushToken,           HVXDevicePropertyIdentitiesURI,       HVXDevicePropertyLinkedUserURIs,
    HVXDevicePropertyClientData,          HVXDevicePropertyEncryptionKey,       HVXDevicePropertyEncryptionClassAKey,
    HVXDevicePropertyEncryptionClassCKey,
};

// The comparison is exact. A new property whose value should be shortened in log lines has to be
// added to kTruncatedNames, or its value gets no replacement text.
bool isTruncatedName(std::string_view key) {
  for (std::string_view name : kTruncatedNames) {
    if (name == key) return true;
  }
  return false;
}

// The builders that take a source call this and then return null, so their callers must be ready
// for a null record.
void warnNilSource(const char* initialiser) { QLWarn("%s received nil pairedDevice", initialiser); }

// A missing key gives nullopt. The result is held by value, so it stays usable after the
// dictionary is gone.
template <typename T>
std::optional<T> read(const hvx::ValueDictionary& properties, std::string_view key) {
  const hvx::Value* value = properties.find(key);
  if (!value) return std::nullopt;
  return value->as<T>();
}

// A dictionary entry of the given kind, or none; the key's value of another kind reads as absent.
const hvx::Value* entryOfKind(const hvx::ValueDictionary& dictionary, std::string_view key, hvx::Value::Kind kind) {
  // The pointer leads into the given dictionary and copies nothing; use it before that dictionary
  // changes or goes away.
  const hvx::Value* value = dictionary.find(key);
  return value && value->kind() == kind ? value : nullptr;
}

// Keeps a missing number apart from a real zero in the log: nullopt prints as (null), 0 prints as
// 0.
std::string numberText(const std::optional<uint64_t>& number) {
  return number ? std::to_string(*number) : std::string("(null)");
}

// Lets the 32-bit versions share numberText with the 64-bit flags; a missing number stays missing.
std::optional<uint64_t> widen(const std::optional<uint32_t>& number) {
  return number ? std::optional<uint64_t>(*number) : std::nullopt;
}

}  // namespace

std::string pairedDeviceLogDescription(const hvx::Value& value) {
  // Built on the first call and kept for later ones, which works because the lambda captures
  // nothing. It supplies a text for the truncated names and nullopt for other keys.
  static const hvx::Value::Redactor redactor = [](std::string_view key,
                                                  const hvx::Value& item) -> std::optional<std::string> {
    if (!isTruncatedName(key)) return std::nullopt;
    return hvx::truncatedLoggingDescription(item);
  };
  return value.description(redactor);
}

HVXPairedDevice::HVXPairedDevice(hvx::ValueDictionary properties, std::optional<uint32_t> pairingProtocolVersion,
                                 std::optional<uint32_t> minCompatibilityVersion,
                                 std::optional<uint32_t> maxCompatibilityVersion,
                                 std::optional<uint32_t> serviceMinCompatibilityVersion,
                                 std::optional<uint64_t> capabilityFlags)
    : properties_(std::move(properties)),
      pairingProtocolVersion_(pairingProtocolVersion),
      minCompatibilityVersion_(minCompatibilityVersion),
      maxCompatibilityVersion_(maxCompatibilityVersion),
      capabilityFlags_(capabilityFlags) {
  // The service minimum only rises: the stored value wins over a smaller announced one.
  const std::optional<uint32_t> stored = read<uint32_t>(properties_, HVXDeviceServicePropertyMinCompatibilityVersion);
  // Without a stored value the announced one is compared with itself, so a first announcement is
  // accepted.
  const std::optional<uint32_t> persisted = stored ? stored : serviceMinCompatibilityVersion;
  // Missing counts as zero here. Stored 5 and announced 7 gives 7, in the field and in the
  // dictionary; stored 5 and announced 3, or none, takes the other branch and stays 5. With
  // neither, 0 >= 0 holds and the field stays empty.
  if (serviceMinCompatibilityVersion.value_or(0) >= persisted.value_or(0)) {
    serviceMinCompatibilityVersion_ = serviceMinCompatibilityVersion;
    if (serviceMinCompatibilityVersion) {
      properties_.set(std::string(HVXDeviceServicePropertyMinCompatibilityVersion),
                      hvx::Value(*serviceMinCompatibilityVersion));
    }
  } else {
    // The dictionary needs no update here: this branch is reached only when the larger value came
    // from it.
    serviceMinCompatibilityVersion_ = persisted;
  }
}

// Passes no versions or flags, yet the record can still have a service minimum: the constructor
// picks up a non-zero one stored in the properties.
PairedDeviceRef HVXPairedDevice::initWithProperties(hvx::ValueDictionary properties) {
  return std::make_shared<const HVXPairedDevice>(std::move(properties), std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt);
}

// Makes a provisional record for a device of which only the cbuuid is known. It sets no
// HVXDevicePropertyIdentifier, so uniqueID() is empty; the default unique ID goes into the private
// data instead. No encryption key is set either, so hasAllPublicKeys() is false, and isActive() is
// false for want of an entry.
PairedDeviceRef HVXPairedDevice::initWithCBUUID(std::string_view cbuuid) {
  hvx::ValueDictionary identity;
  identity.set(std::string(HVXDevicePropertyIdentitiesURI), hvx::Value(HVXLocalPairedDevicePlaceholderURI));
  hvx::ValueDictionary privateData;
  privateData.set(std::string(HVXPrivateDeviceDataUniqueID), hvx::Value(HVXDeviceDefaultPairedDeviceUniqueID));
  hvx::ValueDictionary properties;
  properties.set(std::string(HVXDevicePropertyBTUUID), hvx::Value(cbuuid));
  properties.set(std::string(HVXDevicePropertyDefaultPairedDevice), hvx::Value(true));
  properties.set(std::string(HVXDevicePropertyDefaultLocalDevice), hvx::Value(true));
  // The identities are a list of dictionaries, hence the array around the single placeholder
  // identity.
  properties.set(std::string(HVXDevicePropertyIdentities), hvx::Value(hvx::Value::Array{hvx::Value(identity)}));
  properties.set(std::string(HVXDevicePropertyPrivateDeviceData), hvx::Value(std::move(privateData)));
  properties.set(std::string(HVXDevicePropertyPushToken), hvx::Value(hvx::Data(kNewDevicePushTokenLength, 0)));
  return initWithProperties(std::move(properties));
}

PairedDeviceRef HVXPairedDevice::initWithPairedDeviceIsActive(const PairedDeviceRef& source, bool isActive) {
  if (!source) {
    warnNilSource("initWithPairedDevice:isActive:");
    return nullptr;
  }
  // Works on a copy, so holders of the source record keep seeing the old active state.
  hvx::ValueDictionary properties = source->properties_;
  properties.set(std::string(HVXDevicePropertyIsActivePairedDevice), hvx::Value(isActive));
  return std::make_shared<const HVXPairedDevice>(std::move(properties), source->pairingProtocolVersion_,
                                                 source->minCompatibilityVersion_, source->maxCompatibilityVersion_,
                                                 source->serviceMinCompatibilityVersion_, source->capabilityFlags_);
}

PairedDeviceRef HVXPairedDevice::initWithPairedDeviceCapabilityFlags(const PairedDeviceRef& source,
                                                                     uint64_t capabilityFlags) {
  if (!source) {
    warnNilSource("initWithPairedDevice:capabilityFlags:");
    return nullptr;
  }
  // The flags live only in their own field. The properties are passed on unchanged, and
  // dictionaryRepresentation() does not write the flags out.
  return std::make_shared<const HVXPairedDevice>(source->properties_, source->pairingProtocolVersion_,
                                                 source->minCompatibilityVersion_, source->maxCompatibilityVersion_,
                                                 source->serviceMinCompatibilityVersion_, capabilityFlags);
}

// Takes over only a fixed set of payload entries, each only if it has the expected kind. An entry
// that is absent or of another kind leaves the source's value in place, so a partial payload never
// removes anything.
PairedDeviceRef HVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(const PairedDeviceRef& source,
                                                                       const hvx::ValueDictionary& payload) {
  if (!source) {
    warnNilSource("initWithPairedDevice:deviceInfoPayload:");
    return nullptr;
  }
  using Kind = hvx::Value::Kind;
  hvx::ValueDictionary properties = source->properties_;
  // The pointer leads into the payload while the write goes to the separate properties copy, so
  // the write cannot invalidate it.
  auto take = [&](std::string_view key, Kind kind) {
    if (const hvx::Value* value = entryOfKind(payload, key, kind)) properties.set(std::string(key), *value);
  };

  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {HVXDevicePropertyEncryptionClassAKey, "Paired device public key A %@"},
      {HVXDevicePropertyEncryptionClassCKey, "Paired device public key C %@"},
      {HVXDevicePropertyEncryptionKey, "Paired device public key D %@"},
  };
  for (const auto& [key, line] : kKeys) {
    take(key, Kind::Data);
    const hvx::Value* value = entryOfKind(payload, key, Kind::Data);
    // Logs what the payload carried, not what the record ends up with: a key kept from the source
    // shows here as missing.
    QLLog(line, value ? std::optional<hvx::Data>(*value->dataValue()) : std::nullopt);
  }
  take(HVXDevicePropertyIdentifier, Kind::String);
  take(HVXDevicePropertyName, Kind::String);
  take(HVXDevicePropertyHardwareVersion, Kind::String);
  take(HVXDevicePropertyPushToken, Kind::Data);

  const hvx::Value* newPrivate = entryOfKind(payload, HVXDevicePropertyPrivateDeviceData, Kind::Dictionary);
  // Private data is merged key by key, with the payload winning. Source {a:1, b:2} and payload
  // {b:3} give {a:1, b:3}. An empty dictionary changes nothing.
  if (newPrivate && !newPrivate->dictionaryValue()->empty()) {
    hvx::ValueDictionary merged = source->privateData().value_or(hvx::ValueDictionary());
    for (const auto& [key, value] : *newPrivate->dictionaryValue()) merged.set(key, value);
    properties.set(std::string(HVXDevicePropertyPrivateDeviceData), hvx::Value(std::move(merged)));
  }
  // The payload touches only the dictionary, so versions and flags come from the source as they
  // are.
  return std::make_shared<const HVXPairedDevice>(std::move(properties), source->pairingProtocolVersion_,
                                                 source->minCompatibilityVersion_, source->maxCompatibilityVersion_,
                                                 source->serviceMinCompatibilityVersion_, source->capabilityFlags_);
}

PairedDeviceRef HVXPairedDevice::
    initWithPairedDeviceDeviceUniqueIDPairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersionPrivateData(
        const PairedDeviceRef& source, const std::string& deviceUniqueID, uint32_t pairingProtocolVersion,
        uint32_t minCompatibilityVersion, uint32_t maxCompatibilityVersion, uint16_t serviceMinCompatibilityVersion,
        std::optional<hvx::ValueDictionary> privateData) {
  if (!source) {
    warnNilSource(
        "initWithPairedDevice:deviceUniqueID:pairingProtocolVersion:minCompatibilityVersion:"
        "maxCompatibilityVersion:serviceMinCompatibilityVersion:privateData:");
    return nullptr;
  }
  hvx::ValueDictionary properties = source->properties_;
  // Replaces the private data as a whole, unlike the device info payload, which merges. Passing
  // nullopt removes the entry, so a caller who wants to keep the old data must pass it in.
  if (privateData) {
    properties.set(std::string(HVXDevicePropertyPrivateDeviceData), hvx::Value(std::move(*privateData)));
  } else {
    properties.erase(HVXDevicePropertyPrivateDeviceData);
  }
  // An empty ID means no new ID: the one copied from the source stays.
  if (!deviceUniqueID.empty()) properties.set(std::string(HVXDevicePropertyIdentifier), hvx::Value(deviceUniqueID));
  // The first three versions are taken as given, even if lower than before. The service minimum is
  // held against the stored one in the copied properties, so 3 announced over a stored 5 leaves 5.
  return std::make_shared<const HVXPairedDevice>(std::move(properties), pairingProtocolVersion, minCompatibilityVersion,
                                                 maxCompatibilityVersion, uint32_t{serviceMinCompatibilityVersion},
                                                 source->capabilityFlags_);
}

// Drops the class A and class C keys and keeps the one under HVXDevicePropertyEncryptionKey, so
// publicClassDKey() still answers while hasAllPublicKeys() becomes false.
PairedDeviceRef HVXPairedDevice::pairedDeviceWithoutSecuredEncryptionKeys() const {
  hvx::ValueDictionary properties = properties_;
  properties.erase(HVXDevicePropertyEncryptionClassAKey);
  properties.erase(HVXDevicePropertyEncryptionClassCKey);
  return std::make_shared<const HVXPairedDevice>(std::move(properties), pairingProtocolVersion_,
                                                 minCompatibilityVersion_, maxCompatibilityVersion_,
                                                 serviceMinCompatibilityVersion_, capabilityFlags_);
}

std::optional<std::string> HVXPairedDevice::cbuuid() const {
  return read<std::string>(properties_, HVXDevicePropertyBTUUID);
}
std::optional<std::string> HVXPairedDevice::uniqueID() const {
  return read<std::string>(properties_, HVXDevicePropertyIdentifier);
}
// A record without the entry counts as not active.
bool HVXPairedDevice::isActive() const {
  return read<bool>(properties_, HVXDevicePropertyIsActivePairedDevice).value_or(false);
}
std::optional<hvx::Data> HVXPairedDevice::publicClassAKey() const {
  return read<hvx::Data>(properties_, HVXDevicePropertyEncryptionClassAKey);
}
std::optional<hvx::Data> HVXPairedDevice::publicClassCKey() const {
  return read<hvx::Data>(properties_, HVXDevicePropertyEncryptionClassCKey);
}
std::optional<hvx::Data> HVXPairedDevice::publicClassDKey() const {
  return read<hvx::Data>(properties_, HVXDevicePropertyEncryptionKey);
}
std::optional<hvx::Data> HVXPairedDevice::pushToken() const {
  return read<hvx::Data>(properties_, HVXDevicePropertyPushToken);
}
// Returns a copy; changing it does not alter the record. The builder above relies on this when it
// merges.
std::optional<hvx::ValueDictionary> HVXPairedDevice::privateData() const {
  return read<hvx::ValueDictionary>(properties_, HVXDevicePropertyPrivateDeviceData);
}

namespace {
// Folds two kinds of absence into one: no private data at all, and private data without this key,
// both read as nullopt.
std::optional<std::string> privateString(const std::optional<hvx::ValueDictionary>& privateData, std::string_view key) {
  if (!privateData) return std::nullopt;
  return read<std::string>(*privateData, key);
}
}  // namespace

std::optional<std::string> HVXPairedDevice::buildVersion() const {
  return privateString(privateData(), HVXPrivateDeviceDataProductBuildVersion);
}
std::optional<std::string> HVXPairedDevice::productVersion() const {
  return privateString(privateData(), HVXPrivateDeviceDataProductVersion);
}
std::optional<std::string> HVXPairedDevice::productName() const {
  return privateString(privateData(), HVXPrivateDeviceDataProductName);
}

// Looks only at presence and kind, without copying the key bytes. An entry of kind Data counts
// even when it is empty.
bool HVXPairedDevice::hasAllPublicKeys() const {
  using Kind = hvx::Value::Kind;
  return entryOfKind(properties_, HVXDevicePropertyEncryptionClassAKey, Kind::Data) &&
         entryOfKind(properties_, HVXDevicePropertyEncryptionClassCKey, Kind::Data) &&
         entryOfKind(properties_, HVXDevicePropertyEncryptionKey, Kind::Data);
}

// Starts from a copy of the properties and takes the three encryption keys out, so the form cannot
// be used to restore them.
hvx::ValueDictionary HVXPairedDevice::dictionaryRepresentation() const {
  hvx::ValueDictionary form = properties_;
  form.erase(HVXDevicePropertyEncryptionKey);
  form.erase(HVXDevicePropertyEncryptionClassAKey);
  form.erase(HVXDevicePropertyEncryptionClassCKey);
  form.erase(HVXDevicePropertyIdentifier);
  // Moves the unique ID to the override key. uniqueID() reads the record's own properties, not the
  // form, so it still finds the identifier erased just above.
  if (std::optional<std::string> unique = uniqueID()) {
    form.set(std::string(HVXDevicePropertyIdentifierOverride), hvx::Value(*unique));
  }
  // A missing version adds no key, which lets a reader of the form tell it from a version of 0.
  auto putPresent = [&form](std::string_view key, const std::optional<uint32_t>& number) {
    if (number) form.set(std::string(key), hvx::Value(*number));
  };
  putPresent(HVXDevicePropertyPairingProtocolVersion, pairingProtocolVersion_);
  putPresent(HVXDevicePropertyMinCompatibilityVersion, minCompatibilityVersion_);
  putPresent(HVXDevicePropertyMaxCompatibilityVersion, maxCompatibilityVersion_);
  putPresent(HVXDeviceServicePropertyMinCompatibilityVersion, serviceMinCompatibilityVersion_);
  return form;
}

std::string HVXPairedDevice::baseDescription() const {
  char text[64];
  // Identifies the object by address, so two records with equal contents still differ in the log.
  // snprintf cuts the text at the buffer size instead of running past it.
  std::snprintf(text, sizeof text, "<HVXPairedDevice: %p>", static_cast<const void*>(this));
  return text;
}

// The properties go through pairedDeviceLogDescription, which shortens tokens, keys and the other
// listed values. Printing the dictionary directly would put them in the log in full.
std::string HVXPairedDevice::description() const {
  return hvx::formatLog("%@ _pairingProtocolVersion=%@ _minCompatibilityVersion=%@ _maxCompatibilityVersion=%@ "
                        "_serviceMinCompatibilityVersion=%@ _capabilityFlags=%@ _properties=%@",
                        baseDescription(), numberText(widen(pairingProtocolVersion_)),
                        numberText(widen(minCompatibilityVersion_)), numberText(widen(maxCompatibilityVersion_)),
                        numberText(widen(serviceMinCompatibilityVersion_)), numberText(capabilityFlags_),
                        pairedDeviceLogDescription(hvx::Value(properties_)));
}

// Leaves the property dictionary out and prints just the two identifiers, the active state, the
// versions and the flags.
std::string HVXPairedDevice::shortDescription() const {
  return hvx::formatLog("%@ _uuid=%@ _cbuuid=%@ _isActive=%@ _pairingProtocolVersion=%@ _minCompatibilityVersion=%@ "
                        "_serviceMinCompatibilityVersion=%@ _maxCompatibilityVersion=%@ _capabilityFlags=%@",
                        baseDescription(), uniqueID(), cbuuid(), isActive() ? "YES" : "NO",
                        numberText(widen(pairingProtocolVersion_)), numberText(widen(minCompatibilityVersion_)),
                        numberText(widen(serviceMinCompatibilityVersion_)),
                        numberText(widen(maxCompatibilityVersion_)), numberText(capabilityFlags_));
}

}  // namespace hvx::pairing
