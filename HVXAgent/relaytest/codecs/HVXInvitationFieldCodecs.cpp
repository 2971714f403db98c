/*
 * Translates between the loosely typed values of an invitation push and the typed values its
 * callers work with. The client info readers share one lookup, which keeps a missing entry apart
 * from one of the wrong kind; the number readers add a four-byte decoder, and the flag readers
 * reduce its result to a bool. The writers mirror this through one four-byte encoder and change
 * the caller's dictionary in place. Reader failures come back beside the value, so callers check
 * the error first.
 */
#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"

#include <algorithm>

#include "platform/strings/Base64Data.h"
#include "platform/strings/HexData.h"

namespace {

constexpr std::string_view kInvitationCodecsErrorDomain = "HVXInvitationPushErrorDomain";
constexpr int64_t kInvitationCodecsWrongKind = 2;

HVXError invitationCodecsWrongKind(std::string what) {
  return HVXError(std::string(kInvitationCodecsErrorDomain), kInvitationCodecsWrongKind,
                  hvx::ValueDictionary{{std::string(kHVXErrorDescriptionKey), hvx::Value(std::move(what))}});
}

// The client info's value under `key`; an error when the client info is not a dictionary.
HVXInvitationClientInfoRead<const hvx::Value*> invitationCodecsLookUp(const HVXInvitationClientInfo& clientInfo,
                                                                      std::string_view key) {
  // Absent client info gives a null pointer and no error, just as a missing key does, so callers
  // treat both as "not sent".
  if (!clientInfo) return {};
  const hvx::ValueDictionary* entries = clientInfo->dictionaryValue();
  if (!entries) {
    return {nullptr, invitationCodecsWrongKind(std::string("client info holds ") +
                                               hvx::Value::kindName(clientInfo->kind()))};
  }
  return {entries->find(key), std::nullopt};
}

// A 4-byte field: none when missing or its text decodes to nothing; an error for other kinds.
HVXInvitationClientInfoRead<std::optional<uint32_t>> invitationCodecsReadWord(
    const HVXInvitationClientInfo& clientInfo, std::string_view key) {
  HVXInvitationClientInfoRead<const hvx::Value*> found = invitationCodecsLookUp(clientInfo, key);
  if (found.error || !found.value) return {std::nullopt, found.error};
  // Declared outside the branch because `bytes` points into it until the word is built.
  std::optional<hvx::Data> decoded;
  const hvx::Data* bytes = found.value->dataValue();
  if (const std::string* text = found.value->stringValue()) {
    decoded = hvx::_PXDataFromBase64String(*text);
    if (!decoded) return {};
    bytes = &*decoded;
  }
  if (!bytes) {
    return {std::nullopt, invitationCodecsWrongKind("client info \"" + std::string(key) + "\" holds " +
                                                    hvx::Value::kindName(found.value->kind()))};
  }
  uint32_t word = 0;
  // Short fields are zero-extended and long ones cut: 02 01 reads as 0x0102 = 258, and 05 00 00 00
  // 01 reads as 5. An empty field gives 0, which is a value and not "missing".
  const size_t count = std::min<size_t>(bytes->size(), 4);
  for (size_t at = 0; at < count; ++at) word |= uint32_t{(*bytes)[at]} << (8 * at);
  return {word, std::nullopt};
}

void invitationCodecsWriteWord(uint64_t number, std::string key, hvx::ValueDictionary& clientInfo) {
  // Higher bits are dropped: 258 is stored as 02 01 00 00, but 4294967296 becomes four zero bytes,
  // which a flag reader takes as false.
  const auto word = static_cast<uint32_t>(number);
  hvx::Data bytes{static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
                  static_cast<uint8_t>(word >> 24)};
  clientInfo.set(std::move(key), hvx::Value(std::move(bytes)));
}

HVXInvitationClientInfoRead<bool> invitationCodecsReadFlag(const HVXInvitationClientInfo& clientInfo,
                                                           std::string_view key) {
  HVXInvitationClientInfoRead<std::optional<uint32_t>> word = invitationCodecsReadWord(clientInfo, key);
  // A missing field, undecodable text and a wrong kind all give false; only the error tells the
  // last one apart.
  return {word.value.value_or(0) != 0, word.error};
}

}  // namespace

int64_t HVXInvitationCallTypeForVideo(bool isVideo) { return isVideo ? 0 : 1; }

bool HVXInvitationTopicIsAudio(const std::optional<std::string>& topic) {
  // Exact, case-sensitive match; an absent topic counts as not audio.
  return topic && *topic == kHVXInvitationAudioTopic;
}

std::string HVXInvitationCallTypeName(int64_t callType) {
  switch (callType) {
    case 0:
      return "video";
    case 1:
      return "audio";
    case 2:
      return "invitation";
    default:
      return "unknown";
  }
}

std::string HVXInvitationHexStringFromData(const hvx::Data& sessionToken) {
  return hvx::hexStringFromData(sessionToken);
}

std::optional<hvx::Data> HVXInvitationDataFromHexString(std::string_view conferenceID) {
  return PXDataFromHexString(conferenceID);
}

hvx::ValueDictionary HVXInvitationPersonWithID(const std::optional<std::string>& identifier) {
  hvx::ValueDictionary person;
  // Without an identifier the dictionary stays empty, so a reader finds no key instead of an empty
  // ID.
  if (identifier) person.set(std::string(HVXPersonID), hvx::Value(*identifier));
  return person;
}

hvx::Value::Array HVXInvitationPeerPairList(const std::optional<hvx::Value>& peerID,
                                            const std::optional<hvx::Data>& pushToken) {
  hvx::ValueDictionary pair;
  // The token is added only alongside an ID, so a token on its own is dropped. The list still has
  // one element then, an empty dictionary, so its size does not show whether a peer was given.
  if (peerID) {
    pair.set("id", *peerID);
    if (pushToken) pair.set("push-token", hvx::Value(*pushToken));
  }
  return hvx::Value::Array{hvx::Value(std::move(pair))};
}

HVXInvitationClientInfoRead<std::optional<uint32_t>> HVXInvitationClientInfoGetSessionID(
    const HVXInvitationClientInfo& clientInfo) {
  return invitationCodecsReadWord(clientInfo, "s");
}

HVXInvitationClientInfoRead<std::optional<uint32_t>> HVXInvitationClientInfoGetAudioOnly(
    const HVXInvitationClientInfo& clientInfo) {
  // Returned as an optional number and not a flag, so the caller can tell an explicit 0 from a
  // field that was not sent.
  return invitationCodecsReadWord(clientInfo, "a");
}

HVXInvitationClientInfoRead<bool> HVXInvitationClientInfoGetIsReinitiate(const HVXInvitationClientInfo& clientInfo) {
  return invitationCodecsReadFlag(clientInfo, "r");
}

HVXInvitationClientInfoRead<bool> HVXInvitationClientInfoGetHasReinitiateCapability(
    const HVXInvitationClientInfo& clientInfo) {
  return invitationCodecsReadFlag(clientInfo, "h");
}

HVXInvitationClientInfoRead<std::optional<hvx::Value>> HVXInvitationClientInfoGetKeyExchangeData(
    const HVXInvitationClientInfo& clientInfo) {
  HVXInvitationClientInfoRead<const hvx::Value*> found = invitationCodecsLookUp(clientInfo, "k");
  if (found.error || !found.value) return {std::nullopt, found.error};
  // Only text is converted, and text that does not decode reads as missing. Unlike the number
  // readers, this one passes other kinds through without an error, so the caller must check that
  // it got bytes.
  if (const std::string* text = found.value->stringValue()) {
    std::optional<hvx::Data> bytes = hvx::_PXDataFromBase64String(*text);
    if (!bytes) return {};
    return {hvx::Value(std::move(*bytes)), std::nullopt};
  }
  return {*found.value, std::nullopt};
}

void HVXInvitationClientInfoSetSessionID(const std::optional<uint64_t>& number, hvx::ValueDictionary* clientInfo) {
  // A missing number is written as 0, so reading the field back gives 0 and not none.
  if (clientInfo) invitationCodecsWriteWord(number.value_or(0), "s", *clientInfo);
}

void HVXInvitationClientInfoSetAudioOnly(const std::optional<uint64_t>& number, hvx::ValueDictionary* clientInfo) {
  if (clientInfo) invitationCodecsWriteWord(number.value_or(0), "a", *clientInfo);
}

void HVXInvitationClientInfoSetIsReinitiate(const std::optional<uint64_t>& number, hvx::ValueDictionary* clientInfo) {
  // With no number, an "r" already in the dictionary stays as it was; nothing is erased.
  if (clientInfo && number) invitationCodecsWriteWord(*number, "r", *clientInfo);
}

void HVXInvitationClientInfoSetHasReinitiateCapability(const std::optional<uint64_t>& number,
                                                       hvx::ValueDictionary* clientInfo) {
  if (clientInfo && number) invitationCodecsWriteWord(*number, "h", *clientInfo);
}

void HVXInvitationClientInfoSetKeyExchangeData(const std::optional<hvx::Data>& keyExchangeData,
                                               hvx::ValueDictionary* clientInfo) {
  // Empty but present bytes are still written; only absent ones leave "k" and "kv" untouched.
  if (!clientInfo || !keyExchangeData) return;
  clientInfo->set("k", hvx::Value(*keyExchangeData));
  // Stored as a plain number, not in the four-byte form of the other fields; the "k" reader above
  // does not look at it.
  clientInfo->set("kv", hvx::Value(1));
}
