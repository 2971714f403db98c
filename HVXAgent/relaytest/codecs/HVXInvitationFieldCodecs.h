#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/HVXError.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

// Readers and writers of the invitation push's client info ("x"), the conference ID of a
// session token, topics and call types, and two dictionary builders. No state; any thread.

inline constexpr std::string_view kHVXInvitationVideoTopic = "com.vexlo.qvt";
inline constexpr std::string_view kHVXInvitationAudioTopic = "com.vexlo.private.kq";
inline constexpr std::string_view kHVXInvitationScreenSharingTopic =
    "com.vexlo.private.ferrix.invitation.screensharing";
// The key of a person dictionary's identifier.
inline constexpr std::string_view HVXPersonID = "HVXPersonID";

// 0 video, 1 audio (and the name "invitation" for 2).
int64_t HVXInvitationCallTypeForVideo(bool isVideo);
bool HVXInvitationTopicIsAudio(const std::optional<std::string>& topic);
std::string HVXInvitationCallTypeName(int64_t callType);

// Upper-case hex of the token, and back: an exact inverse. Odd-length or non-hex text gives none.
std::string HVXInvitationHexStringFromData(const hvx::Data& sessionToken);
std::optional<hvx::Data> HVXInvitationDataFromHexString(std::string_view conferenceID);

hvx::ValueDictionary HVXInvitationPersonWithID(const std::optional<std::string>& identifier);
// One pair {"id", "push-token"}; without a token only "id", without an ID empty.
hvx::Value::Array HVXInvitationPeerPairList(const std::optional<hvx::Value>& peerID,
                                            const std::optional<hvx::Data>& pushToken);

// A reader's value, or the error of a client info or field of the wrong kind.
template <typename T>
struct HVXInvitationClientInfoRead {
  T value{};
  std::optional<HVXError> error;
};

using HVXInvitationClientInfo = std::optional<hvx::Value>;

// "s" and "a": the field's first four bytes, least significant first; none when missing.
HVXInvitationClientInfoRead<std::optional<uint32_t>> HVXInvitationClientInfoGetSessionID(
    const HVXInvitationClientInfo& clientInfo);
HVXInvitationClientInfoRead<std::optional<uint32_t>> HVXInvitationClientInfoGetAudioOnly(
    const HVXInvitationClientInfo& clientInfo);
// "r" and "h": whether the field holds a non-zero value; false when missing.
HVXInvitationClientInfoRead<bool> HVXInvitationClientInfoGetIsReinitiate(const HVXInvitationClientInfo& clientInfo);
HVXInvitationClientInfoRead<bool> HVXInvitationClientInfoGetHasReinitiateCapability(
    const HVXInvitationClientInfo& clientInfo);
// "k": bytes from base64 text, any other value unchanged; none when missing.
HVXInvitationClientInfoRead<std::optional<hvx::Value>> HVXInvitationClientInfoGetKeyExchangeData(
    const HVXInvitationClientInfo& clientInfo);

// "s" and "a" write 0 for a missing number; "r" and "h" write nothing then. Each writes the
// number's low 32 bits as 4 bytes, least significant first. A null dictionary is left alone.
void HVXInvitationClientInfoSetSessionID(const std::optional<uint64_t>& number, hvx::ValueDictionary* clientInfo);
void HVXInvitationClientInfoSetAudioOnly(const std::optional<uint64_t>& number, hvx::ValueDictionary* clientInfo);
void HVXInvitationClientInfoSetIsReinitiate(const std::optional<uint64_t>& number, hvx::ValueDictionary* clientInfo);
void HVXInvitationClientInfoSetHasReinitiateCapability(const std::optional<uint64_t>& number,
                                                       hvx::ValueDictionary* clientInfo);
// "k" = the bytes and "kv" = 1 when there are bytes; otherwise nothing.
void HVXInvitationClientInfoSetKeyExchangeData(const std::optional<hvx::Data>& keyExchangeData,
                                               hvx::ValueDictionary* clientInfo);
