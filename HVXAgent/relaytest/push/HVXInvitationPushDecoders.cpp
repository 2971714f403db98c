#include "HVXAgent/relaytest/push/HVXInvitationPushDecoders.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <span>
#include <variant>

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

const hvx::Data* invitationBytes(const HVXInvitationField& field) { return field ? field->dataValue() : nullptr; }

namespace {

// How a push field becomes its argument: one of the three field rules.
enum class InvitationFieldKind { Bytes, AsReceived, Integer };

// One argument of a command: the payload key it comes from, the member it fills and its rule
// (Integer for an int32_t member, Bytes or AsReceived for a field member).
template <typename Arguments>
struct InvitationFieldRule {
  std::string_view key;
  std::variant<HVXInvitationField Arguments::*, int32_t Arguments::*> member;
  InvitationFieldKind kind;
};

// Fills the arguments from the payload, the keys in the order of the rules; the first integer
// that cannot be converted ends it with that error, the arguments after it left as they were.
template <typename Arguments>
std::optional<HVXError> decodeInvitationFields(const hvx::ValueDictionary& payload, const std::string& topic,
                                               std::span<const InvitationFieldRule<Arguments>> rules,
                                               Arguments& arguments) {
  arguments.topic = topic;
  for (const InvitationFieldRule<Arguments>& rule : rules) {
    if (rule.kind == InvitationFieldKind::Integer) {
      int32_t& target = arguments.*std::get<int32_t Arguments::*>(rule.member);
      if (std::optional<HVXError> error = invitationIntegerField(payload, rule.key, target)) return error;
      continue;
    }
    HVXInvitationField& target = arguments.*std::get<HVXInvitationField Arguments::*>(rule.member);
    target = rule.kind == InvitationFieldKind::Bytes ? invitationBytesField(payload, rule.key)
                                                     : invitationAsReceivedField(payload, rule.key);
  }
  return std::nullopt;
}

// True when every Integer rule, and only those, names an int32_t member: a table that mixes
// them up does not build.
template <typename Arguments, size_t count>
constexpr bool invitationFieldRulesAgree(const InvitationFieldRule<Arguments> (&rules)[count]) {
  for (const InvitationFieldRule<Arguments>& rule : rules) {
    const bool integerMember = std::holds_alternative<int32_t Arguments::*>(rule.member);
    if ((rule.kind == InvitationFieldKind::Integer) != integerMember) return false;
  }
  return true;
}

constexpr InvitationFieldKind kPushBytes = InvitationFieldKind::Bytes;
constexpr InvitationFieldKind kPushAsReceived = InvitationFieldKind::AsReceived;
constexpr InvitationFieldKind kPushInteger = InvitationFieldKind::Integer;

using PushInitiate = HVXInvitationInitiateArguments;
constexpr InvitationFieldRule<PushInitiate> kPushInitiateFields[] = {
    {"s", &PushInitiate::sessionToken, kPushBytes},  {"i", &PushInitiate::myID, kPushAsReceived},
    {"I", &PushInitiate::peerID, kPushAsReceived},   {"W", &PushInitiate::peerDisplayID, kPushAsReceived},
    {"J", &PushInitiate::peerCN, kPushAsReceived},   {"P", &PushInitiate::peerPushToken, kPushBytes},
    {"N", &PushInitiate::peerNATType, kPushInteger}, {"B", &PushInitiate::peerBlob, kPushBytes},
    {"A", &PushInitiate::peerNatIP, kPushBytes},     {"x", &PushInitiate::clientInfo, kPushAsReceived},
    {"d", &PushInitiate::serviceData, kPushBytes},
};

using PushAccept = HVXInvitationAcceptArguments;
constexpr InvitationFieldRule<PushAccept> kPushAcceptFields[] = {
    {"s", &PushAccept::sessionToken, kPushBytes},       {"I", &PushAccept::peerID, kPushAsReceived},
    {"J", &PushAccept::peerCN, kPushAsReceived},        {"P", &PushAccept::peerPushToken, kPushBytes},
    {"N", &PushAccept::peerNATType, kPushInteger},      {"B", &PushAccept::peerBlob, kPushBytes},
    {"A", &PushAccept::peerNatIP, kPushBytes},          {"t", &PushAccept::relayType, kPushInteger},
    {"k", &PushAccept::relayConnectionID, kPushBytes},  {"q", &PushAccept::relayTransactionIDAlloc, kPushBytes},
    {"r", &PushAccept::relayTokenAllocReq, kPushBytes}, {"h", &PushAccept::myRelayIP, kPushBytes},
    {"o", &PushAccept::myRelayPort, kPushInteger},      {"H", &PushAccept::peerRelayIP, kPushBytes},
    {"O", &PushAccept::peerRelayPort, kPushInteger},    {"x", &PushAccept::clientInfo, kPushAsReceived},
    {"d", &PushAccept::serviceData, kPushBytes},
};

using PushReject = HVXInvitationRejectArguments;
constexpr InvitationFieldRule<PushReject> kPushRejectFields[] = {
    {"s", &PushReject::sessionToken, kPushBytes},    {"I", &PushReject::peerID, kPushAsReceived},
    {"P", &PushReject::peerPushToken, kPushBytes},   {"y", &PushReject::reason, kPushInteger},
    {"x", &PushReject::clientInfo, kPushAsReceived}, {"d", &PushReject::serviceData, kPushBytes},
};

using PushCancel = HVXInvitationCancelArguments;
constexpr InvitationFieldRule<PushCancel> kPushCancelFields[] = {
    {"s", &PushCancel::sessionToken, kPushBytes}, {"I", &PushCancel::peerID, kPushAsReceived},
    {"y", &PushCancel::reason, kPushInteger},     {"x", &PushCancel::clientInfo, kPushAsReceived},
    {"d", &PushCancel::serviceData, kPushBytes},
};

using PushRelayInitiate = HVXInvitationRelayInitiateArguments;
constexpr InvitationFieldRule<PushRelayInitiate> kPushRelayInitiateFields[] = {
    {"s", &PushRelayInitiate::sessionToken, kPushBytes},
    {"I", &PushRelayInitiate::peerID, kPushAsReceived},
    {"P", &PushRelayInitiate::peerPushToken, kPushBytes},
    {"t", &PushRelayInitiate::relayType, kPushInteger},
    {"k", &PushRelayInitiate::relayConnectionID, kPushBytes},
    {"q", &PushRelayInitiate::relayTransactionIDAlloc, kPushBytes},
    {"r", &PushRelayInitiate::relayTokenAllocReq, kPushBytes},
    {"h", &PushRelayInitiate::myRelayIP, kPushBytes},
    {"o", &PushRelayInitiate::myRelayPort, kPushInteger},
    {"H", &PushRelayInitiate::peerRelayIP, kPushBytes},
    {"O", &PushRelayInitiate::peerRelayPort, kPushInteger},
    {"x", &PushRelayInitiate::clientInfo, kPushAsReceived},
    {"d", &PushRelayInitiate::serviceData, kPushBytes},
};

// The same letters as an allocation's are the channel binding's values here.
using PushRelayUpdate = HVXInvitationRelayUpdateArguments;
constexpr InvitationFieldRule<PushRelayUpdate> kPushRelayUpdateFields[] = {
    {"s", &PushRelayUpdate::sessionToken, kPushBytes},
    {"I", &PushRelayUpdate::peerID, kPushAsReceived},
    {"P", &PushRelayUpdate::peerPushToken, kPushBytes},
    {"t", &PushRelayUpdate::relayType, kPushInteger},
    {"k", &PushRelayUpdate::relayConnectionID, kPushBytes},
    {"q", &PushRelayUpdate::relayTransactionIDChannelBind, kPushBytes},
    {"r", &PushRelayUpdate::relayTokenChannelBind, kPushBytes},
    {"L", &PushRelayUpdate::relayBlob, kPushBytes},
    {"U", &PushRelayUpdate::peerRelayNATIP, kPushBytes},
    {"V", &PushRelayUpdate::peerRelayNATPort, kPushInteger},
    {"x", &PushRelayUpdate::clientInfo, kPushAsReceived},
    {"d", &PushRelayUpdate::serviceData, kPushBytes},
};

// A relay cancel takes its reason as received, not as an integer.
using PushRelayCancel = HVXInvitationRelayCancelArguments;
constexpr InvitationFieldRule<PushRelayCancel> kPushRelayCancelFields[] = {
    {"s", &PushRelayCancel::sessionToken, kPushBytes},
    {"I", &PushRelayCancel::peerID, kPushAsReceived},
    {"t", &PushRelayCancel::relayType, kPushInteger},
    {"r", &PushRelayCancel::relayTokenAllocReq, kPushBytes},
    {"k", &PushRelayCancel::relayConnectionID, kPushBytes},
    {"q", &PushRelayCancel::relayTransactionIDAlloc, kPushBytes},
    {"h", &PushRelayCancel::myRelayIP, kPushBytes},
    {"o", &PushRelayCancel::myRelayPort, kPushInteger},
    {"H", &PushRelayCancel::peerRelayIP, kPushBytes},
    {"O", &PushRelayCancel::peerRelayPort, kPushInteger},
    {"y", &PushRelayCancel::reason, kPushAsReceived},
    {"x", &PushRelayCancel::clientInfo, kPushAsReceived},
    {"d", &PushRelayCancel::serviceData, kPushBytes},
};

using PushSendMessage = HVXInvitationSendMessageArguments;
constexpr InvitationFieldRule<PushSendMessage> kPushSendMessageFields[] = {
    {"s", &PushSendMessage::sessionToken, kPushBytes},  {"I", &PushSendMessage::peerID, kPushAsReceived},
    {"y", &PushSendMessage::messageType, kPushInteger}, {"x", &PushSendMessage::clientInfo, kPushAsReceived},
    {"d", &PushSendMessage::serviceData, kPushBytes},
};

static_assert(invitationFieldRulesAgree(kPushInitiateFields) && invitationFieldRulesAgree(kPushAcceptFields) &&
              invitationFieldRulesAgree(kPushRejectFields) && invitationFieldRulesAgree(kPushCancelFields) &&
              invitationFieldRulesAgree(kPushRelayInitiateFields) &&
              invitationFieldRulesAgree(kPushRelayUpdateFields) && invitationFieldRulesAgree(kPushRelayCancelFields) &&
              invitationFieldRulesAgree(kPushSendMessageFields));

}  // namespace

std::optional<HVXError> decodeInvitationInitiate(const hvx::ValueDictionary& payload, const std::string& topic,
                                                 HVXInvitationInitiateArguments& arguments) {
  return decodeInvitationFields<PushInitiate>(payload, topic, kPushInitiateFields, arguments);
}

std::optional<HVXError> decodeInvitationAccept(const hvx::ValueDictionary& payload, const std::string& topic,
                                               HVXInvitationAcceptArguments& arguments) {
  return decodeInvitationFields<PushAccept>(payload, topic, kPushAcceptFields, arguments);
}

std::optional<HVXError> decodeInvitationReject(const hvx::ValueDictionary& payload, const std::string& topic,
                                               HVXInvitationRejectArguments& arguments) {
  return decodeInvitationFields<PushReject>(payload, topic, kPushRejectFields, arguments);
}

std::optional<HVXError> decodeInvitationCancel(const hvx::ValueDictionary& payload, const std::string& topic,
                                               HVXInvitationCancelArguments& arguments) {
  return decodeInvitationFields<PushCancel>(payload, topic, kPushCancelFields, arguments);
}

std::optional<HVXError> decodeInvitationRelayInitiate(const hvx::ValueDictionary& payload, const std::string& topic,
                                                      HVXInvitationRelayInitiateArguments& arguments) {
  return decodeInvitationFields<PushRelayInitiate>(payload, topic, kPushRelayInitiateFields, arguments);
}

std::optional<HVXError> decodeInvitationRelayUpdate(const hvx::ValueDictionary& payload, const std::string& topic,
                                                    HVXInvitationRelayUpdateArguments& arguments) {
  return decodeInvitationFields<PushRelayUpdate>(payload, topic, kPushRelayUpdateFields, arguments);
}

std::optional<HVXError> decodeInvitationRelayCancel(const hvx::ValueDictionary& payload, const std::string& topic,
                                                    HVXInvitationRelayCancelArguments& arguments) {
  return decodeInvitationFields<PushRelayCancel>(payload, topic, kPushRelayCancelFields, arguments);
}

std::optional<HVXError> decodeInvitationSendMessage(const hvx::ValueDictionary& payload, const std::string& topic,
                                                    HVXInvitationSendMessageArguments& arguments) {
  return decodeInvitationFields<PushSendMessage>(payload, topic, kPushSendMessageFields, arguments);
}

}  // namespace hvx::relaytest
