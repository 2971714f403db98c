#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "HVXAgent/relaytest/api/HVXInvitationPushHandlerListener.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::relaytest {

// The client-info values an incoming initiate's conference dictionary takes.
struct HVXInvitationIncomingClientValues {
  std::optional<uint32_t> sessionID;
  std::optional<uint32_t> audioOnly;
  bool isReinitiate = false;
  bool hasReinitiateCapability = false;
  std::optional<hvx::Value> keyExchangeData;
};

// The conference dictionary of a taken invitation (HVXVQProperty... keys): my ID, the peer's
// blob, common name, NAT type and NAT IP, the client info's session ID, audio-only and
// key-exchange data, each only when present; the two re-initiate flags always.
hvx::ValueDictionary HVXInvitationIncomingConferenceDictionary(const HVXInvitationInitiateArguments& arguments,
                                                               const HVXInvitationIncomingClientValues& client);

// The caller's properties: protocol version 4, the conference dictionary as binary
// property-list data, "may require break" NO, the peer NAT IP when present, then every entry
// of the conference dictionary on top.
hvx::ValueDictionary HVXInvitationIncomingCallProperties(const hvx::ValueDictionary& conference,
                                                         const HVXInvitationField& peerNatIP);

// An accept's inline relay request (protocol keys): the relay type always, the connection ID,
// transaction ID, token and peer ID when present, and each relay address with its port only
// when HVXInvitationRelayAddressIsUsable takes them.
hvx::ValueDictionary HVXInvitationInlineRelayRequest(const HVXInvitationAcceptArguments& arguments, bool allowLocal);

// A relay update's parameters (protocol keys), each only when present: a relay type or a port
// of 0 counts as absent, the peer relay NAT address only with a usable port, the remote primary
// ID only when the client info's "remotePrimaryIdentifier" is non-empty base64 text.
hvx::ValueDictionary HVXInvitationRelayUpdateDictionary(const HVXInvitationRelayUpdateArguments& arguments,
                                                        bool allowLocal);

// The client info's "remotePrimaryIdentifier" decoded from base64; none when it is missing,
// empty, not text or not base64, or the client info is no dictionary.
std::optional<hvx::Data> HVXInvitationRemotePrimaryIdentifier(const HVXInvitationField& clientInfo);

// A dictionary for logs: its keys with each value's kind and, for bytes and text, its length;
// never a value.
std::string HVXInvitationIncomingDictionaryLogDescription(const hvx::ValueDictionary& dictionary);

}  // namespace hvx::relaytest
