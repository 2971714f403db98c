/*
 * Builds the relay allocation request and parses the responses that come back under the same
 * command. A request starts from the public constructor, is filled in through its fields and is
 * turned into a dictionary by messageBody. A response goes through initWithDictionary, where a
 * small typed reader checks each key, so a bad value costs one field and not the whole message.
 * Both directions use the same fields, and an unset optional means the key was absent or unusable.
 */
#include "HVXAgent/relay/allocator/HVXTrexaAllocateMessage.h"

#include <cmath>

#include "platform/foundation/HVXTrexaConstants.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/UUIDData.h"

namespace hvx::relay {
namespace {

constexpr hvx::LogHandle kTrexaAllocateMessageLog = OSLogHandleForTransportCategory("TrexaAllocateMessage");

// Reads one response key: present and of the kind (and length) wanted, or logged and left unset.
class TrexaAllocateResponseReader {
 public:
  // Keeps a reference, so the payload must outlive the reader.
  explicit TrexaAllocateResponseReader(const hvx::ValueDictionary& payload) : payload_(payload) {}

  // An absent key is silent; a wrong kind or length is logged. With length 16, a 15-byte value is
  // dropped, not padded.
  std::optional<hvx::Data> data(std::string_view key, std::optional<size_t> length = std::nullopt) const {
    const hvx::Value* value = payload_.find(key);
    if (!value) return std::nullopt;
    const hvx::Data* bytes = value->dataValue();
    if (bytes && (!length || bytes->size() == *length)) return *bytes;
    unexpected(key, *value, length ? "data of " + std::to_string(*length) + " bytes" : "data");
    return std::nullopt;
  }
  std::optional<std::string> string(std::string_view key) const {
    const hvx::Value* value = payload_.find(key);
    if (!value) return std::nullopt;
    if (const std::string* text = value->stringValue()) return *text;
    unexpected(key, *value, "string");
    return std::nullopt;
  }
  std::optional<hvx::Value::Array> array(std::string_view key) const {
    const hvx::Value* value = payload_.find(key);
    if (!value) return std::nullopt;
    if (const hvx::Value::Array* items = value->arrayValue()) return *items;
    unexpected(key, *value, "array");
    return std::nullopt;
  }
  // A number (integer, real or boolean) as a real; none for another kind.
  std::optional<double> number(std::string_view key) const {
    const hvx::Value* value = payload_.find(key);
    if (!value) return std::nullopt;
    switch (value->kind()) {
      case hvx::Value::Kind::Integer:
        // The signed form is tried first; the unsigned one serves integers too large for int64.
        if (std::optional<int64_t> signedNumber = value->int64Value()) return static_cast<double>(*signedNumber);
        return static_cast<double>(*value->uint64Value());
      case hvx::Value::Kind::Double:
        return *value->doubleValue();
      case hvx::Value::Kind::Bool:
        return *value->boolValue() ? 1.0 : 0.0;
      default:
        unexpected(key, *value, "number");
        return std::nullopt;
    }
  }
  // A number read as an integer: a real that is not finite or does not fit counts as 0.
  std::optional<int64_t> integer(std::string_view key) const {
    const hvx::Value* value = payload_.find(key);
    if (value && value->kind() == hvx::Value::Kind::Integer) {
      // Taken directly because a detour through double would round integers above 2^53.
      if (std::optional<int64_t> signedNumber = value->int64Value()) return signedNumber;
    }
    std::optional<double> real = number(key);
    if (!real) return std::nullopt;
    // The bound lies just under 2^63 (about 9.223e18), so the cast below cannot overflow. An
    // unsigned 2^63 arrives here as a real and gives 0, while 3.7 is cut to 3.
    if (!std::isfinite(*real) || std::fabs(*real) >= 9.2e18) return 0;
    return static_cast<int64_t>(*real);
  }

 private:
  void unexpected(std::string_view key, const hvx::Value& value, const std::string& expected) const {
    // Relay tokens and keys never reach the log.
    const bool secret = key == "txsk" || key == "txst";
    // For the two secret keys the key name is logged in place of the value.
    QLLog(kTrexaAllocateMessageLog, "Unexpected datatype. %@ should be of type %@, not %@",
          secret ? std::string(key) : value.description(), expected,
          std::string(hvx::Value::kindName(value.kind())));
  }
  const hvx::ValueDictionary& payload_;
};

// An absent field counts as 0, and text counts in bytes, not characters.
uint64_t trexaAllocateLength(const std::optional<hvx::Data>& bytes) { return bytes ? bytes->size() : 0; }
uint64_t trexaAllocateLength(const std::optional<std::string>& text) { return text ? text->size() : 0; }

// Absent bytes and bytes that do not convert to a UUID read the same in the log.
std::string trexaAllocateUUIDText(const std::optional<hvx::Data>& bytes) {
  if (!bytes) return "(null)";
  return QJUUIDStringFromData(*bytes).value_or("(null)");
}

}  // namespace

// The text and binary request IDs are made from one GUID and must stay in step: the binary form is
// sent, and the answer is matched by its text.
HVXTrexaAllocateMessage::HVXTrexaAllocateMessage() {
  requestIDStr = StringGUID();
  requestID = HVXGetUUIDData(*requestIDStr);
  setTopic(std::string(kHVXTrexaPushTopic));
  setWantsDeliveryStatus(false);
  setHighPriority(true);
}

std::shared_ptr<HVXTrexaAllocateMessage> HVXTrexaAllocateMessage::initWithDictionary(
    const hvx::ValueDictionary& payload) {
  // The tagged constructor skips the fresh request ID and the push settings, so an ID missing from
  // the payload stays unset. It is private, hence the plain new instead of make_shared.
  auto message = std::shared_ptr<HVXTrexaAllocateMessage>(new HVXTrexaAllocateMessage(ParseTag{}));
  const TrexaAllocateResponseReader read(payload);
  message->requestID = read.data("U", 16);
  message->HVXSessionID = read.data("qids", 16);
  message->senderURI = read.string("sP");
  message->recipients = read.array("dtl");
  message->existingRelayIP = read.data("txip", 4);
  message->existingRelaySessionToken = read.data("txst");
  message->existingRelaySignature = read.data("txs");
  message->senderExternalIP = read.data("qsi");
  message->appID = read.string("qai");
  // One payload key fills two fields: the address under "txip" is both the existing relay's and
  // the relay to use. The session token below is handled likewise.
  message->relayIP = message->existingRelayIP;
  message->relayPort = read.integer("txp");
  message->relaySessionToken = message->existingRelaySessionToken;
  message->relaySessionKey = read.data("txsk");
  message->relaySessionID = read.data("txsi", 16);
  if (std::optional<double> expiry = read.number("qe")) {
    // An infinite or NaN expiry becomes 0, whereas an absent one stays unset.
    message->relayExpiryTimeStamp = std::isfinite(*expiry) ? *expiry : 0.0;
  }
  message->inferredExternalIP = message->senderExternalIP;
  message->provider = read.integer("txpr");
  // Any non-zero number means shared; an absent key leaves the flag unset rather than false.
  if (std::optional<int64_t> shared = read.integer("txss")) message->isSharedSession = *shared != 0;
  message->testOptions = read.string("x-test-opts");
  message->relaySoftwareVersion = read.data("qswv");
  message->errorCode = read.integer("qec");
  message->errorMessage = read.string("qem");
  if (message->requestID) message->requestIDStr = QJUUIDStringFromData(*message->requestID);
  return message;
}

// Every field is duplicated, request ID included, except protocol, which the copy starts without.
std::shared_ptr<HVXBaseMessage> HVXTrexaAllocateMessage::copy() const {
  auto copied = std::make_shared<HVXTrexaAllocateMessage>(*this);
  copied->protocol.reset();
  return copied;
}

// The same seven keys that messageBody passes to its required helper; change both together.
std::vector<std::string> HVXTrexaAllocateMessage::requiredKeys() const {
  return {"U", "qids", "dtl", "qv", "txpv", "sP", "qai"};
}

// A missing required property is logged and left out, but the body is still returned, so this
// method itself never yields none.
std::optional<hvx::ValueDictionary> HVXTrexaAllocateMessage::messageBody() const {
  hvx::ValueDictionary body;
  auto required = [&body](const char* key, const auto& property) {
    if (property) {
      body.set(key, hvx::Value(*property));
    } else {
      QLLog(kTrexaAllocateMessageLog, "Warning, missing %@ to add to %s", std::string(key), std::string("dictionary"));
    }
  };
  required("U", requestID);
  required("qids", HVXSessionID);
  required("dtl", recipients);
  required("sP", senderURI);
  required("qv", allocateProtocolVersion);
  required("txpv", relayProtocolVersion);
  required("qai", appID);
  // Tests whether the property is set, not its value: a shared flag set to false is still sent.
  auto optional = [&body](const char* key, const auto& property) {
    if (property) body.set(key, hvx::Value(*property));
  };
  optional("txpr", provider);
  optional("txss", isSharedSession);
  optional("txip", existingRelayIP);
  optional("txst", existingRelaySessionToken);
  optional("txs", existingRelaySignature);
  optional("qsi", senderExternalIP);
  optional("x-test-opts", testOptions);
  return body;
}

// An estimate made from a base of 32, 5 for each recipient and the sizes of the variable fields.
// Two 16-byte IDs and one recipient with just a 32-byte token give 32 + 32 + 5 + 32 = 101, before
// the app ID and the other fields. The version numbers, provider and shared flag are not added one
// by one.
uint64_t HVXTrexaAllocateMessage::requestLength() const {
  uint64_t length = 32;
  length += trexaAllocateLength(requestID) + trexaAllocateLength(HVXSessionID);
  if (recipients) {
    for (const hvx::Value& entry : *recipients) {
      length += 5;
      for (const char* key : {"t", "sT", "tP"}) {
        const hvx::Value* value = entry.find(key);
        if (!value) continue;
        // An entry's value may be data or text; whichever it is gets counted, and other kinds add
        // nothing.
        if (const hvx::Data* bytes = value->dataValue()) length += bytes->size();
        if (const std::string* text = value->stringValue()) length += text->size();
      }
    }
  }
  length += trexaAllocateLength(appID) + trexaAllocateLength(existingRelayIP) +
            trexaAllocateLength(existingRelaySessionToken) + trexaAllocateLength(existingRelaySignature) +
            trexaAllocateLength(senderExternalIP) + trexaAllocateLength(senderURI) + trexaAllocateLength(testOptions);
  return length;
}

std::string HVXTrexaAllocateMessage::description() const {
  return HVXBaseMessage::description() + ":requestID = " + requestIDStr.value_or("(null)") +
         ", HVXSessionID = " + trexaAllocateUUIDText(HVXSessionID) +
         " relaySessionID = " + trexaAllocateUUIDText(relaySessionID);
}

}  // namespace hvx::relay
