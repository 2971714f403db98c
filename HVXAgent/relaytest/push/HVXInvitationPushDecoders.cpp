/*
 * Turns push payloads, dictionaries with one-letter keys, into typed argument structs, with one
 * decoder per kind of push. The decoders share three readers: one for bytes that may arrive as
 * base64 text, one that keeps a value as it came, and one that forces a value into 32 bits. Only
 * the integer reader can fail; a missing key or undecodable text leaves a field without a value.
 * Results go straight into the caller's struct, so after an error the fields read before the bad
 * key are already set and the later ones keep their old contents.
 */
#include "HVXAgent/relaytest/push/HVXInvitationPushDecoders.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "platform/strings/Base64Data.h"

namespace hvx::relaytest {

namespace {

// The description names the key and the kind of value found, but not the value, so payload
// contents do not travel with the error.
HVXError invitationDecodersNotConvertible(std::string_view key, const hvx::Value& value) {
  std::string why = "integer field \"" + std::string(key) + "\" holds " + hvx::Value::kindName(value.kind());
  return HVXError(std::string(kInvitationPushErrorDomain), kInvitationPushFieldNotConvertible,
                  hvx::ValueDictionary{{std::string(kHVXErrorDescriptionKey), hvx::Value(std::move(why))}});
}

// The leading decimal integer of a text after blanks, held at the 32-bit limits.
int32_t invitationDecodersLeadingInteger(const std::string& text) {
  // Text without digits after the blanks and sign gives 0, and reading stops at the first other
  // character: " -12x" gives -12.
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  // At most one sign is taken, so "+-5" gives 0: the second sign is not a digit and ends the
  // number.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t magnitude = 0;
  // 2^31, one more than the largest int32_t, because the negative side reaches that far. The sign
  // is applied only after the loop, so both sides share this ceiling.
  constexpr int64_t kCeiling = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    magnitude = magnitude * 10 + (text[at] - '0');
    // Capping after each digit keeps the next multiplication near 2.1e10 at most, so a digit run
    // of any length cannot overflow 64 bits. Once capped, the magnitude stays at the ceiling,
    // whatever digits follow.
    if (magnitude > kCeiling) magnitude = kCeiling;
  }
  if (negative) return static_cast<int32_t>(-magnitude);  // -2^31 at the most
  // The ceiling itself is still one too large for a positive result: "2147483648" gives
  // 2147483647.
  return magnitude > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                          : static_cast<int32_t>(magnitude);
}

// A number cut to its low 32 bits, as a 32-bit integer conversion does.
int32_t invitationDecodersCut(uint64_t bits) { return static_cast<int32_t>(static_cast<uint32_t>(bits)); }

}  // namespace

HVXInvitationField invitationBytesField(const hvx::ValueDictionary& payload, std::string_view key) {
  const hvx::Value* value = payload.find(key);
  if (!value) return std::nullopt;
  if (const std::string* text = value->stringValue()) {
    std::optional<hvx::Data> bytes = hvx::_PXDataFromBase64String(*text);
    // Text that does not decode is treated like a missing key, not as an error.
    if (!bytes) return std::nullopt;
    return hvx::Value(std::move(*bytes));
  }
  // Anything but text passes unchanged, whatever its kind, so a field filled here need not hold
  // bytes. invitationBytes makes that check when the field is read.
  return *value;
}

HVXInvitationField invitationAsReceivedField(const hvx::ValueDictionary& payload, std::string_view key) {
  const hvx::Value* value = payload.find(key);
  if (!value) return std::nullopt;
  return *value;
}

// Returns none on success and an error only for a kind that has no integer reading. A missing key
// is a success with 0, so callers cannot tell it from a 0 that was sent.
std::optional<HVXError> invitationIntegerField(const hvx::ValueDictionary& payload, std::string_view key,
                                               int32_t& result) {
  // Set before anything can return, so a reused struct does not keep an old number, even when the
  // conversion fails.
  result = 0;
  const hvx::Value* value = payload.find(key);
  if (!value) return std::nullopt;
  switch (value->kind()) {
    case hvx::Value::Kind::Bool:
      result = *value->boolValue() ? 1 : 0;
      return std::nullopt;
    case hvx::Value::Kind::Integer:
      if (std::optional<int64_t> signedValue = value->int64Value()) {
        // Keeps the low 32 bits and does not clamp: 4294967297 becomes 1, 2147483648 becomes
        // -2147483648, and -1 stays -1.
        result = invitationDecodersCut(static_cast<uint64_t>(*signedValue));
      } else {
        // Reached for integers above the signed 64-bit range; 2^64 - 1 becomes -1.
        result = invitationDecodersCut(value->uint64Value().value_or(0));
      }
      return std::nullopt;
    case hvx::Value::Kind::Double: {
      // Cuts toward zero, so 3.7 gives 3 and -2.9 gives -2.
      const double real = std::trunc(*value->doubleValue());
      // Past what 64 bits hold (or not a number) there are no low bits to keep: the nearest limit.
      if (std::isnan(real)) {
        // NaN has to be caught first: both range comparisons below are false for it, and it would
        // reach the integer cast, which is undefined for NaN.
        result = 0;
      } else if (real >= 9.2e18 || real <= -9.2e18) {
        // 9.2e18 lies just under 2^63 (about 9.22e18), so whatever passes this test fits the
        // int64_t cast below. Infinities end here too and take the limit of their sign.
        result = real > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
      } else {
        // Wraps like the integer case: 3000000000.0 becomes -1294967296.
        result = invitationDecodersCut(static_cast<uint64_t>(static_cast<int64_t>(real)));
      }
      return std::nullopt;
    }
    case hvx::Value::Kind::String:
      // Text is held at the limits where numbers wrap: "3000000000" gives 2147483647, while the
      // integer 3000000000 gives -1294967296.
      result = invitationDecodersLeadingInteger(*value->stringValue());
      return std::nullopt;
    default:
      return invitationDecodersNotConvertible(key, *value);
  }
}

// Null both for a field without a value and for one holding another kind, such as a number passed
// through by invitationBytesField. The pointer refers to the field's own data and must not outlive
// it.
const hvx::Data* invitationBytes(const HVXInvitationField& field) { return field ? field->dataValue() : nullptr; }

// Every decoder reads its keys in argument order; the first integer that cannot be converted
// ends it with that error.
#define HVX_INVITATION_INTEGER(key, target)                                        \
  if (std::optional<HVXError> error = invitationIntegerField(payload, key, target)) \
  return error

// On success each field assigned here is overwritten, with no value where the key is missing, so
// nothing from an earlier push survives in them.
std::optional<HVXError> decodeInvitationInitiate(const hvx::ValueDictionary& payload, const std::string& topic,
                                                 HVXInvitationInitiateArguments& a) {
  a.sessionToken = invitationBytesField(payload, "s");
  a.topic = topic;
  a.myID = invitationAsReceivedField(payload, "i");
  a.peerID = invitationAsReceivedField(payload, "I");
  a.peerDisplayID = invitationAsReceivedField(payload, "W");
  a.peerCN = invitationAsReceivedField(payload, "J");
  a.peerPushToken = invitationBytesField(payload, "P");
  // The macro hides a return: if "N" cannot be converted, the assignments below do not run.
  HVX_INVITATION_INTEGER("N", a.peerNATType);
  a.peerBlob = invitationBytesField(payload, "B");
  a.peerNatIP = invitationBytesField(payload, "A");
  a.clientInfo = invitationAsReceivedField(payload, "x");
  a.serviceData = invitationBytesField(payload, "d");
  return std::nullopt;
}

// Four integers can end this early, in the order "N", "t", "o", "O". With a bad "o", for instance,
// the relay tokens are already set but myRelayPort is 0 and peerRelayIP is untouched.
std::optional<HVXError> decodeInvitationAccept(const hvx::ValueDictionary& payload, const std::string& topic,
                                               HVXInvitationAcceptArguments& a) {
  a.sessionToken = invitationBytesField(payload, "s");
  a.topic = topic;
  a.peerID = invitationAsReceivedField(payload, "I");
  a.peerCN = invitationAsReceivedField(payload, "J");
  a.peerPushToken = invitationBytesField(payload, "P");
  HVX_INVITATION_INTEGER("N", a.peerNATType);
  a.peerBlob = invitationBytesField(payload, "B");
  a.peerNatIP = invitationBytesField(payload, "A");
  HVX_INVITATION_INTEGER("t", a.relayType);
  a.relayConnectionID = invitationBytesField(payload, "k");
  a.relayTransactionIDAlloc = invitationBytesField(payload, "q");
  a.relayTokenAllocReq = invitationBytesField(payload, "r");
  a.myRelayIP = invitationBytesField(payload, "h");
  HVX_INVITATION_INTEGER("o", a.myRelayPort);
  a.peerRelayIP = invitationBytesField(payload, "H");
  HVX_INVITATION_INTEGER("O", a.peerRelayPort);
  a.clientInfo = invitationAsReceivedField(payload, "x");
  a.serviceData = invitationBytesField(payload, "d");
  return std::nullopt;
}

std::optional<HVXError> decodeInvitationReject(const hvx::ValueDictionary& payload, const std::string& topic,
                                               HVXInvitationRejectArguments& a) {
  a.sessionToken = invitationBytesField(payload, "s");
  a.topic = topic;
  a.peerID = invitationAsReceivedField(payload, "I");
  a.peerPushToken = invitationBytesField(payload, "P");
  // "y" is read as an integer here, so an array under it fails the whole decode.
  HVX_INVITATION_INTEGER("y", a.reason);
  a.clientInfo = invitationAsReceivedField(payload, "x");
  a.serviceData = invitationBytesField(payload, "d");
  return std::nullopt;
}

std::optional<HVXError> decodeInvitationCancel(const hvx::ValueDictionary& payload, const std::string& topic,
                                               HVXInvitationCancelArguments& a) {
  a.sessionToken = invitationBytesField(payload, "s");
  a.topic = topic;
  a.peerID = invitationAsReceivedField(payload, "I");
  // Missing "y" gives reason 0 and the decode goes on.
  HVX_INVITATION_INTEGER("y", a.reason);
  a.clientInfo = invitationAsReceivedField(payload, "x");
  a.serviceData = invitationBytesField(payload, "d");
  return std::nullopt;
}

// Reads the relay keys "t", "k", "q", "r", "h", "o", "H" and "O" into the same fields as the
// accept decoder, so a change to one key's meaning concerns both.
std::optional<HVXError> decodeInvitationRelayInitiate(const hvx::ValueDictionary& payload, const std::string& topic,
                                                      HVXInvitationRelayInitiateArguments& a) {
  a.sessionToken = invitationBytesField(payload, "s");
  a.topic = topic;
  a.peerID = invitationAsReceivedField(payload, "I");
  a.peerPushToken = invitationBytesField(payload, "P");
  HVX_INVITATION_INTEGER("t", a.relayType);
  a.relayConnectionID = invitationBytesField(payload, "k");
  a.relayTransactionIDAlloc = invitationBytesField(payload, "q");
  a.relayTokenAllocReq = invitationBytesField(payload, "r");
  a.myRelayIP = invitationBytesField(payload, "h");
  HVX_INVITATION_INTEGER("o", a.myRelayPort);
  a.peerRelayIP = invitationBytesField(payload, "H");
  HVX_INVITATION_INTEGER("O", a.peerRelayPort);
  a.clientInfo = invitationAsReceivedField(payload, "x");
  a.serviceData = invitationBytesField(payload, "d");
  return std::nullopt;
}

std::optional<HVXError> decodeInvitationRelayUpdate(const hvx::ValueDictionary& payload, const std::string& topic,
                                                    HVXInvitationRelayUpdateArguments& a) {
  a.sessionToken = invitationBytesField(payload, "s");
  a.topic = topic;
  a.peerID = invitationAsReceivedField(payload, "I");
  a.peerPushToken = invitationBytesField(payload, "P");
  HVX_INVITATION_INTEGER("t", a.relayType);
  a.relayConnectionID = invitationBytesField(payload, "k");
  // Here "q" and "r" fill the channel-bind fields, while the other relay decoders put the same
  // keys into the allocation fields. The kind of push decides what these keys mean.
  a.relayTransactionIDChannelBind = invitationBytesField(payload, "q");
  a.relayTokenChannelBind = invitationBytesField(payload, "r");
  a.relayBlob = invitationBytesField(payload, "L");
  a.peerRelayNATIP = invitationBytesField(payload, "U");
  HVX_INVITATION_INTEGER("V", a.peerRelayNATPort);
  a.clientInfo = invitationAsReceivedField(payload, "x");
  a.serviceData = invitationBytesField(payload, "d");
  return std::nullopt;
}

std::optional<HVXError> decodeInvitationRelayCancel(const hvx::ValueDictionary& payload, const std::string& topic,
                                                    HVXInvitationRelayCancelArguments& a) {
  a.sessionToken = invitationBytesField(payload, "s");
  a.topic = topic;
  a.peerID = invitationAsReceivedField(payload, "I");
  HVX_INVITATION_INTEGER("t", a.relayType);
  a.relayTokenAllocReq = invitationBytesField(payload, "r");
  a.relayConnectionID = invitationBytesField(payload, "k");
  a.relayTransactionIDAlloc = invitationBytesField(payload, "q");
  a.myRelayIP = invitationBytesField(payload, "h");
  HVX_INVITATION_INTEGER("o", a.myRelayPort);
  a.peerRelayIP = invitationBytesField(payload, "H");
  HVX_INVITATION_INTEGER("O", a.peerRelayPort);
  // Unlike in reject and cancel, "y" is kept as received: any kind is accepted, it cannot fail the
  // decode, and a missing reason stays distinct from 0.
  a.reason = invitationAsReceivedField(payload, "y");
  a.clientInfo = invitationAsReceivedField(payload, "x");
  a.serviceData = invitationBytesField(payload, "d");
  return std::nullopt;
}

std::optional<HVXError> decodeInvitationSendMessage(const hvx::ValueDictionary& payload, const std::string& topic,
                                                    HVXInvitationSendMessageArguments& a) {
  a.sessionToken = invitationBytesField(payload, "s");
  a.topic = topic;
  a.peerID = invitationAsReceivedField(payload, "I");
  // The same key "y" that carries a reason elsewhere is the message type here, with the same
  // integer conversion and 0 when missing.
  HVX_INVITATION_INTEGER("y", a.messageType);
  a.clientInfo = invitationAsReceivedField(payload, "x");
  a.serviceData = invitationBytesField(payload, "d");
  return std::nullopt;
}

#undef HVX_INVITATION_INTEGER

}  // namespace hvx::relaytest
