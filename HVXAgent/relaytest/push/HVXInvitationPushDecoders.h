#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAgent/relaytest/api/HVXInvitationPushHandlerListener.h"
#include "platform/error/HVXError.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::relaytest {

// The error of a push field that its rule cannot convert.
inline constexpr std::string_view kInvitationPushErrorDomain = "HVXInvitationPushErrorDomain";
inline constexpr int64_t kInvitationPushFieldNotConvertible = 1;

// The three field rules. Bytes: base64 text becomes its bytes (invalid base64 gives none), any
// other value is passed on as it is. As received: unchanged. Missing keys give none.
HVXInvitationField invitationBytesField(const hvx::ValueDictionary& payload, std::string_view key);
HVXInvitationField invitationAsReceivedField(const hvx::ValueDictionary& payload, std::string_view key);
// Integer: a number without its fraction, cut to 32 bits; a text's leading decimal integer after
// blanks, with an optional sign, held at the nearest 32-bit limit (0 when there is none); 0 when
// missing. Bytes, lists, dictionaries and other kinds give the error.
std::optional<HVXError> invitationIntegerField(const hvx::ValueDictionary& payload, std::string_view key,
                                               int32_t& value);

// The bytes of a byte field; null for a field that is missing or holds anything but bytes.
const hvx::Data* invitationBytes(const HVXInvitationField& field);

// One decoder per command: the payload's fields as the arguments of its listener operation.
std::optional<HVXError> decodeInvitationInitiate(const hvx::ValueDictionary& payload, const std::string& topic,
                                                 HVXInvitationInitiateArguments& arguments);
std::optional<HVXError> decodeInvitationAccept(const hvx::ValueDictionary& payload, const std::string& topic,
                                               HVXInvitationAcceptArguments& arguments);
std::optional<HVXError> decodeInvitationReject(const hvx::ValueDictionary& payload, const std::string& topic,
                                               HVXInvitationRejectArguments& arguments);
std::optional<HVXError> decodeInvitationCancel(const hvx::ValueDictionary& payload, const std::string& topic,
                                               HVXInvitationCancelArguments& arguments);
std::optional<HVXError> decodeInvitationRelayInitiate(const hvx::ValueDictionary& payload, const std::string& topic,
                                                      HVXInvitationRelayInitiateArguments& arguments);
std::optional<HVXError> decodeInvitationRelayUpdate(const hvx::ValueDictionary& payload, const std::string& topic,
                                                    HVXInvitationRelayUpdateArguments& arguments);
std::optional<HVXError> decodeInvitationRelayCancel(const hvx::ValueDictionary& payload, const std::string& topic,
                                                    HVXInvitationRelayCancelArguments& arguments);
std::optional<HVXError> decodeInvitationSendMessage(const hvx::ValueDictionary& payload, const std::string& topic,
                                                    HVXInvitationSendMessageArguments& arguments);

}  // namespace hvx::relaytest
