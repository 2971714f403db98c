/*
 * Turns one device record of a query answer into typed fields and picks out the client data worth
 * caching. Reading never fails as a whole: a field that is absent or of the wrong kind is left
 * empty, and the caller decides what the device is still good for. Byte fields are copied out of
 * the record, while the client data stays a pointer into it. That pointer can be handed to the
 * filter, which copies the listed keys into a dictionary of its own.
 */
#include "HVXAgent/encryption/peers/PeerResponseDevice.h"

#include <cmath>
#include <string_view>

#include "platform/foundation/HVXRegistrationProperties.h"

namespace hvx::encryption {
namespace {

// An allow list: a client-data key not named here is lost when the data is filtered. The last
// entry is the key that read() takes the public key from, so the filtered copy still carries it.
constexpr std::string_view kKeptClientDataKeys[] = {
    HVXRegistrationPropertyShowPeerErrors,
    HVXRegistrationPropertySupportsInlineAttachments,
    HVXRegistrationPropertySupportsKeepReceipts,
    HVXRegistrationPropertySupportsLocationSharing,
    HVXRegistrationPropertySupportsStickersV1,
    HVXRegistrationPropertySupportsChatAppsV1,
    HVXRegistrationPropertySupportsBubbleEditingV1,
    HVXRegistrationPropertySupportsAcknowledgementsV1,
    HVXRegistrationPropertySupportsFullScreenMomentsV1,
    HVXRegistrationPropertySupportsInvisibleInkV1,
    HVXRegistrationPropertySupportsImpactEffectsV1,
    HVXRegistrationPropertyOptionallyReceiveTypingIndicator,
    HVXRegistrationPropertyIsC2KEquipment,
    HVXIdentityClientInfoNameString(),
};

// An empty byte string counts as present; only a null dictionary, a missing key or another kind
// gives none.
std::optional<Data> dataField(const ValueDictionary* dictionary, std::string_view key) {
  if (!dictionary) return std::nullopt;
  const Value* field = dictionary->find(key);
  const Data* bytes = field ? field->dataValue() : nullptr;
  return bytes ? std::optional<Data>(*bytes) : std::nullopt;
}

}  // namespace

// Examples: 3600 is usable as it is, 40000000 is usable but cut to 31536000, -1 is unusable, and a
// string is missing.
PeerTokenSeconds readPeerTokenSeconds(const Value* field) {
  PeerTokenSeconds result;
  if (!field) return result;
  std::optional<double> seconds;
  switch (field->kind()) {
    case Value::Kind::Double: seconds = field->doubleValue(); break;
    case Value::Kind::Integer:
      // Whole seconds of any size; beyond int64 they are huge, and the clamp takes them.
      if (std::optional<int64_t> whole = field->int64Value()) {
        // Rounding starts above 2^53, far beyond the clamp, so no value that survives uncut loses
        // precision.
        seconds = static_cast<double>(*whole);
      } else if (std::optional<uint64_t> large = field->uint64Value()) {
        seconds = static_cast<double>(*large);
      }
      break;
    default: break;
  }
  if (!seconds) return result;
  // Must come before the clamp: infinity would otherwise be cut to a plausible year, and NaN,
  // which fails every comparison, would pass as usable.
  if (!std::isfinite(*seconds) || *seconds < 0) {
    result.state = PeerTokenSeconds::State::unusable;
    return result;
  }
  result.state = PeerTokenSeconds::State::usable;
  result.seconds = *seconds > kMaxPeerTokenSeconds ? kMaxPeerTokenSeconds : *seconds;
  return result;
}

// The record must outlive the result for as long as clientData is used.
PeerResponseDevice PeerResponseDevice::read(const Value& record) {
  PeerResponseDevice device;
  const ValueDictionary* fields = record.dictionaryValue();
  if (!fields) return device;
  device.pushToken = dataField(fields, "push-token");
  if (const Value* clientData = fields->find("client-data")) device.clientData = clientData->dictionaryValue();
  // Reads through device.clientData, so it has to follow the line that sets it; a null pointer
  // there simply gives no key.
  device.publicKey = dataField(device.clientData, HVXIdentityClientInfoNameString());
  device.sessionToken = dataField(fields, "session-token");
  device.expireSeconds = readPeerTokenSeconds(fields->find("session-token-expires-seconds"));
  device.refreshSeconds = readPeerTokenSeconds(fields->find("session-token-refresh-seconds"));
  return device;
}

ValueDictionary keptPeerClientData(const ValueDictionary* clientData) {
  ValueDictionary kept;
  if (!clientData) return kept;
  for (std::string_view key : kKeptClientDataKeys) {
    if (const Value* value = clientData->find(key)) kept.set(std::string(key), *value);
  }
  return kept;
}

}  // namespace hvx::encryption
