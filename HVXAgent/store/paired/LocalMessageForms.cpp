/*
 * Converts between the paired device's dictionaries and the forms the dispatcher works with. On
 * arrival a message is packed into a stored dictionary with its context; at dispatch its command
 * is mapped to an event, and helpers unwrap a proxied message, build the top level of a paired one
 * or rebuild a send request. Nothing is kept between calls. Fields of the wrong kind are mostly
 * treated as absent, while a send request is refused as a whole when its content, priority,
 * command or destinations do not qualify.
 */
#include "HVXAgent/store/paired/LocalMessageForms.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/messaging/QJCoding.h"
#include "platform/messaging/UUIDData.h"

namespace hvx::store {

namespace {

// A value of another kind gives none, just like a missing key, so a malformed field drops out
// without affecting the others.
template <class T>
std::optional<T> valueAt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? value->as<T>() : std::nullopt;
}

// The send-parameter fields a message sent on the paired device's behalf may carry: what the
// message is, to whom, how urgent and how long it may wait. Everything about the sending account,
// local files, storage and checks is this device's own to decide.
constexpr std::array<std::string_view, 19> kSendOnBehalfFields = {
    "message",         "data",          "protobuf",           "destinations",
    "command",         "priority",      "timeout",            "expirationDate",
    "identifier",      "messageUUID",   "wantsResponse",      "wantsDeliveryStatus",
    "fireAndForget",   "nonWaking",     "encryptPayload",     "compressPayload",
    "useDictAsTopLevel", "peerResponseIdentifier", "queueOneIdentifier"};

bool isClientPriority(int64_t priority) { return priority == 100 || priority == 200 || priority == 300; }

// The commands a client's message may carry: those that reach the other side's clients as an
// event. Not 228 or 229, which would make the receiver act on this device's behalf in turn.
bool isClientMessageCommand(int64_t command) {
  // Built on the event mapping, so a command added there for one of these four events is allowed
  // here as well. An acknowledgement, 244, maps to delivered and is refused.
  switch (localEventForCommand(command)) {
    case LocalEvent::pairedMessage:
    case LocalEvent::data:
    case LocalEvent::message:
    case LocalEvent::protobuf: return true;
    default: return false;
  }
}

}  // namespace

std::optional<hvx::ValueDictionary> localMessageStorageDictionary(const LocalMessageStorageFields& fields) {
  // The topic is what the dispatcher later finds the service by, so a message without one is not
  // stored.
  if (fields.topic.empty()) return std::nullopt;
  hvx::ValueDictionary context;
  if (fields.messageUUID) {
    context.set(std::string(HVXMessageContextOutgoingResponseIdentifierKey), hvx::Value(*fields.messageUUID));
  }
  if (fields.peerResponseIdentifier) {
    context.set(std::string(HVXMessageContextIncomingResponseIdentifierKey),
                hvx::Value(*fields.peerResponseIdentifier));
  }
  // Written even when false, whereas the application acknowledgement flag below is present only
  // when true.
  context.set(std::string(HVXMessageContextExpectsPeerResponseKey), hvx::Value(fields.expectsPeerResponse));
  if (fields.wantsAppAck) context.set(std::string(HVXMessageContextWantsAppAckKey), hvx::Value(true));
  if (fields.sequenceNumber) {
    context.set(std::string(HVXMessageContextSequenceNumberKey), hvx::Value(*fields.sequenceNumber));
  }

  hvx::ValueDictionary stored;
  stored.set(std::string(kIncomingLocalMessageContextKey), hvx::Value(std::move(context)));
  if (fields.payload) stored.set(std::string(kIncomingLocalMessagePayloadKey), *fields.payload);
  stored.set(std::string(kIncomingLocalMessageServiceKey), hvx::Value(fields.topic));
  if (fields.deviceID) stored.set(std::string(kIncomingLocalMessageDeviceIDKey), hvx::Value(*fields.deviceID));
  if (fields.btUUID) stored.set(std::string(kIncomingLocalMessageBTUUIDKey), hvx::Value(*fields.btUUID));
  if (fields.command) stored.set(std::string(kIncomingLocalMessageCommandKey), hvx::Value(*fields.command));
  return stored;
}

// Only reads the fields and judges none of them: a missing inner command stays none, and the
// caller turns it into 0, which has no event.
ProxiedServerMessage readProxiedServerMessage(const hvx::ValueDictionary& payload) {
  ProxiedServerMessage proxied;
  proxied.innerCommand = valueAt<int64_t>(payload, HVXCommandKey);
  proxied.topLevel = valueAt<hvx::ValueDictionary>(payload, HVXProxyTopLevelPayloadKey);
  proxied.payload = valueAt<hvx::Data>(payload, HVXProxyPayloadKey);
  proxied.guid = valueAt<std::string>(payload, HVXProxyGuidKey);
  proxied.toID = valueAt<std::string>(payload, HVXProxyToIDKey);
  proxied.fromID = valueAt<std::string>(payload, HVXProxyFromIDKey);
  return proxied;
}

// The list has gaps: 103, 142, 145 and 148 are unknown, and the dispatcher deletes unknown
// messages. A new command must be added here before it can reach a client.
LocalEvent localEventForCommand(int64_t command) {
  switch (command) {
    case 100: case 101: case 102: case 104: case 105: case 106: case 107:
    case 120: case 180: case 190: case 195: case 196:
      return LocalEvent::pairedMessage;
    case 140: case 141: case 143: case 144: case 146: case 147: case 149:
    case 242:
      return LocalEvent::data;
    case 227: return LocalEvent::message;
    case 243: return LocalEvent::protobuf;
    case kAppLevelAckCommand: return LocalEvent::delivered;
    case kSendOnBehalfCommand: return LocalEvent::sendOnBehalf;
    case kProxiedServerMessageCommand: return LocalEvent::proxied;
    default: return LocalEvent::unknown;
  }
}

// Narrower than localEventForCommand, and different in shape. Command 100 is a plain message here
// but a paired message there; 120 and 140 have events there and are unknown here. Inner 228, 229
// and 244 are unknown too, so a proxied message cannot nest another or trigger a send.
LocalEvent proxiedEventForInnerCommand(int64_t innerCommand) {
  if ((innerCommand >= 100 && innerCommand <= 107 && innerCommand != 103) || innerCommand == 180 ||
      innerCommand == 190 || innerCommand == 195 || innerCommand == 196 || innerCommand == 227) {
    return LocalEvent::message;
  }
  if (innerCommand == 242) return LocalEvent::data;
  if (innerCommand == 243) return LocalEvent::protobuf;
  return LocalEvent::unknown;
}

hvx::ValueDictionary pairedMessageTopLevel(int64_t command, const hvx::ValueDictionary& payload,
                                           const std::optional<std::string>& phoneURI,
                                           const std::optional<hvx::Value>& pairedPushToken) {
  hvx::ValueDictionary topLevel;
  topLevel.set(std::string(HVXCommandKey), hvx::Value(command));
  if (std::optional<std::string> uuid = valueAt<std::string>(payload, "U")) {
    // The payload has the UUID as text and the top level carries it as data. Text that does not
    // convert leaves "U" out.
    if (std::optional<hvx::Data> uuidData = HVXGetUUIDData(*uuid)) topLevel.set("U", hvx::Value(*uuidData));
  }
  if (phoneURI) {
    // Sender and recipient fields get the same URI; without a phone-number account both are
    // missing.
    topLevel.set("sP", hvx::Value(*phoneURI));
    topLevel.set("tP", hvx::Value(*phoneURI));
  }
  if (pairedPushToken && !pairedPushToken->isNull()) topLevel.set("t", *pairedPushToken);
  if (std::optional<hvx::Data> encoded = valueAt<hvx::Data>(payload, "dd")) {
    if (std::optional<hvx::ValueDictionary> inner = QJDecodeDictionary(*encoded)) {
      // Only these two keys are lifted from the decoded inner message, so it cannot overwrite the
      // command or the identities set above.
      for (std::string_view key : {std::string_view("p"), std::string_view("Dc")}) {
        if (const hvx::Value* value = inner->find(key)) topLevel.set(std::string(key), *value);
      }
    }
  }
  return topLevel;
}

std::optional<HVXSendParameters> sendOnBehalfParameters(const hvx::Data& payload, size_t* removedPairedDevice) {
  // Each step needs the one before: decompress if required, decode, then filter. A failure at any
  // of them refuses the request.
  const std::optional<hvx::Data> plain = hvx::_PXOptionallyDecompressData(payload);
  if (!plain) return std::nullopt;
  const std::optional<hvx::ValueDictionary> original = QJDecodeDictionary(*plain);
  if (!original) return std::nullopt;

  // Filtering comes before the parameters are built, so a field outside the list never reaches
  // them, not even to be reset later.
  hvx::ValueDictionary allowed;
  for (std::string_view field : kSendOnBehalfFields) {
    if (const hvx::Value* value = original->find(field)) allowed.set(std::string(field), *value);
  }
  HVXSendParameters parameters = HVXSendParameters::initWithDictionary(allowed);
  if (!parameters.message() && !parameters.data() && !parameters.protobuf()) return std::nullopt;
  if (!isClientPriority(parameters.priority())) return std::nullopt;
  // A missing command is accepted; one that is present must pass the check, so 242 is allowed and
  // 228 is not.
  if (parameters.command() && !isClientMessageCommand(*parameters.command())) return std::nullopt;

  std::vector<std::string> destinations;
  for (const std::string& destination : parameters.destinations().value_or(HVXSendParameters::Strings())) {
    if (destination == HVXDefaultPairedDevice) {
      // Adds to the caller's counter without clearing it first, so the caller must start it at 0.
      // Destinations of the paired device and one other address leave that address and add 1.
      if (removedPairedDevice) ++*removedPairedDevice;
      continue;
    }
    destinations.push_back(destination);
  }
  // A request addressed to the paired device alone ends here, with the counter already raised.
  if (destinations.empty()) return std::nullopt;
  parameters.setDestinations(destinations);
  return parameters;
}

}  // namespace hvx::store
