/*
 * Turns the decoded arguments of incoming invitation messages into the property dictionaries used
 * for calls and relays. An incoming initiate takes two steps: its fields become a conference
 * dictionary, which is then wrapped into call properties both as encoded data and as separate
 * entries. An accept and a relay update each become one dictionary of relay parameters. Optional
 * fields that are missing or of the wrong kind are left out instead of being stored empty, and
 * relay addresses must also pass a usability test. The functions keep no state between calls.
 */
#include "HVXAgent/relaytest/session/HVXInvitationIncomingDictionaries.h"

#include <string>
#include <string_view>
#include <utility>

#include "HVXAgent/relaytest/api/HVXVQProperties.h"
#include "HVXAgent/relaytest/push/HVXInvitationPushDecoders.h"
#include "HVXAgent/relaytest/session/HVXInvitationDeliveryResult.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/strings/Base64Data.h"

namespace hvx::relaytest {

namespace {

// A field that holds no bytes leaves the key out, so a reader of the dictionary sees a missing key
// and not an empty value.
void incomingDictionariesSetBytes(hvx::ValueDictionary& into, std::string_view key, const HVXInvitationField& field) {
  if (const hvx::Data* bytes = invitationBytes(field)) into.set(std::string(key), hvx::Value(*bytes));
}

void incomingDictionariesSetText(hvx::ValueDictionary& into, std::string_view key, const HVXInvitationField& field) {
  const std::string* text = field ? field->stringValue() : nullptr;
  if (text) into.set(std::string(key), hvx::Value(*text));
}

// An address with its port, both kept only when the relay may be reached there.
void incomingDictionariesSetAddress(hvx::ValueDictionary& into, std::string_view addressKey, std::string_view portKey,
                                    const HVXInvitationField& address, int64_t port, bool allowLocal) {
  // Address and port stand or fall together. With port 0, for example, neither key is written,
  // even if the address itself is fine, so a reader never finds half a pair.
  const hvx::Data* bytes = invitationBytes(address);
  if (!bytes || !HVXInvitationRelayAddressIsUsable(*bytes, port, allowLocal)) return;
  into.set(std::string(addressKey), hvx::Value(*bytes));
  into.set(std::string(portKey), hvx::Value(port));
}

}  // namespace

hvx::ValueDictionary HVXInvitationIncomingConferenceDictionary(const HVXInvitationInitiateArguments& a,
                                                               const HVXInvitationIncomingClientValues& client) {
  hvx::ValueDictionary conference;
  incomingDictionariesSetText(conference, HVXVQPropertyTargetAddress, a.myID);
  incomingDictionariesSetBytes(conference, HVXVQPropertyICEData, a.peerBlob);
  incomingDictionariesSetText(conference, HVXVQPropertyCN, a.peerCN);
  // The NAT type is a plain number and is always written, zero included, unlike the optional
  // fields around it.
  conference.set(std::string(HVXVQPropertyNATType), hvx::Value(static_cast<int64_t>(a.peerNATType)));
  incomingDictionariesSetBytes(conference, HVXVQPropertyNATIP, a.peerNatIP);
  if (client.sessionID)
    conference.set(std::string(HVXVQPropertySessionID), hvx::Value(static_cast<int64_t>(*client.sessionID)));
  if (client.audioOnly)
    conference.set(std::string(HVXVQPropertyAudioOnly), hvx::Value(static_cast<int64_t>(*client.audioOnly)));
  // Both reinitiate flags are always present, so false is stated outright and not shown by a
  // missing key. Session ID and audio flag appear only if the client sent them.
  conference.set(std::string(HVXVQPropertyCallIsReinitiate), hvx::Value(client.isReinitiate));
  conference.set(std::string(HVXVQPropertyHasReinitiateCapability), hvx::Value(client.hasReinitiateCapability));
  // The value is copied as it stands, but only after making sure it holds bytes. This keeps the
  // dictionary to kinds the property list encoder can take.
  if (client.keyExchangeData && client.keyExchangeData->dataValue())
    conference.set(std::string(HVXVQPropertySKEData), *client.keyExchangeData);
  return conference;
}

hvx::ValueDictionary HVXInvitationIncomingCallProperties(const hvx::ValueDictionary& conference,
                                                         const HVXInvitationField& peerNatIP) {
  hvx::ValueDictionary properties;
  properties.set(std::string(HVXVQProtocolVersion), hvx::Value(int64_t{4}));
  // Only numbers, text, bytes and booleans: the encoding cannot fail on it.
  if (hvx::PlistEncodeResult data = hvx::BinaryPlistWriter::encode(hvx::Value(conference)))
    properties.set(std::string(HVXVQPropertyConferenceData), hvx::Value(std::move(*data.bytes)));
  properties.set(std::string(HVXVQPropertyPeerMayRequireCTBreak), hvx::Value(false));
  // The order matters for keys found in both places. The conference's entries are set after this
  // one, so a NAT address in the conference is the last one written, and this argument counts when
  // the conference has none.
  incomingDictionariesSetBytes(properties, HVXVQPropertyNATIP, peerNatIP);
  for (const auto& [key, value] : conference) properties.set(key, value);
  return properties;
}

hvx::ValueDictionary HVXInvitationInlineRelayRequest(const HVXInvitationAcceptArguments& a, bool allowLocal) {
  hvx::ValueDictionary request;
  // The relay type is written even when it is 0, whereas the update dictionary leaves a zero out.
  request.set("VZRelayType", hvx::Value(static_cast<int64_t>(a.relayType)));
  incomingDictionariesSetBytes(request, "VZRelayParameter_ConnectionID", a.relayConnectionID);
  incomingDictionariesSetBytes(request, "VZRelayParameter_TransactionID", a.relayTransactionIDAlloc);
  incomingDictionariesSetBytes(request, "VZRelayParameter_Token", a.relayTokenAllocReq);
  incomingDictionariesSetText(request, "VZRelayParameter_PeerID", a.peerID);
  // Each side is judged separately, so a refused peer relay does not remove this side's relay, and
  // the request is returned in either case.
  incomingDictionariesSetAddress(request, "VZRelayParameter_PeerRelayIP", "VZRelayParameter_PeerRelayPort",
                                 a.peerRelayIP, a.peerRelayPort, allowLocal);
  incomingDictionariesSetAddress(request, "VZRelayParameter_SelfRelayIP", "VZRelayParameter_SelfRelayPort",
                                 a.myRelayIP, a.myRelayPort, allowLocal);
  return request;
}

// The identifier arrives as base64 text in the client info: "AQI=" gives the two bytes 1 and 2.
// Missing client info, another kind of value, empty text, undecodable text and a result of no
// bytes all give nullopt, so a returned identifier has at least one byte.
std::optional<hvx::Data> HVXInvitationRemotePrimaryIdentifier(const HVXInvitationField& clientInfo) {
  const hvx::ValueDictionary* info = clientInfo ? clientInfo->dictionaryValue() : nullptr;
  const hvx::Value* entry = info ? info->find("remotePrimaryIdentifier") : nullptr;
  const std::string* text = entry ? entry->stringValue() : nullptr;
  if (!text || text->empty()) return std::nullopt;
  std::optional<std::vector<uint8_t>> decoded = _PXDataFromBase64String(*text);
  if (!decoded || decoded->empty()) return std::nullopt;
  return hvx::Data(std::move(*decoded));
}

hvx::ValueDictionary HVXInvitationRelayUpdateDictionary(const HVXInvitationRelayUpdateArguments& a, bool allowLocal) {
  hvx::ValueDictionary update;
  if (a.relayType != 0) update.set("VZRelayType", hvx::Value(static_cast<int64_t>(a.relayType)));
  incomingDictionariesSetBytes(update, "VZRelayParameter_ConnectionID", a.relayConnectionID);
  // Transaction ID and token come from the channel bind fields here and from the allocation fields
  // in the inline request, yet both are stored under the same keys. Which step they belong to
  // depends on the dictionary they are in.
  incomingDictionariesSetBytes(update, "VZRelayParameter_TransactionID", a.relayTransactionIDChannelBind);
  incomingDictionariesSetBytes(update, "VZRelayParameter_Token", a.relayTokenChannelBind);
  incomingDictionariesSetText(update, "VZRelayParameter_PeerID", a.peerID);
  incomingDictionariesSetAddress(update, "VZRelayParameter_PeerRelayNatIP", "VZRelayParameter_PeerRelayNatPort",
                                 a.peerRelayNATIP, a.peerRelayNATPort, allowLocal);
  incomingDictionariesSetBytes(update, "VZRelayParameter_RelayBlob", a.relayBlob);
  if (std::optional<hvx::Data> primary = HVXInvitationRemotePrimaryIdentifier(a.clientInfo))
    update.set("VZRelayParameter_RemotePrimaryId", hvx::Value(std::move(*primary)));
  return update;
}

// Lists keys with the kind of each value, and the size for bytes and text, but not the contents.
// Addresses, tokens and key data thus stay out of a log that prints this description.
std::string HVXInvitationIncomingDictionaryLogDescription(const hvx::ValueDictionary& dictionary) {
  std::string text = "{";
  for (const auto& [key, value] : dictionary) {
    // The text starts as one brace, so a length above 1 means an entry has been written and a
    // separator is due. An empty dictionary gives "{}".
    if (text.size() > 1) text += ", ";
    text += key + ": " + hvx::Value::kindName(value.kind());
    if (const hvx::Data* bytes = value.dataValue()) text += "(" + std::to_string(bytes->size()) + ")";
    if (const std::string* chars = value.stringValue()) text += "(" + std::to_string(chars->size()) + ")";
  }
  return text + "}";
}

}  // namespace hvx::relaytest
