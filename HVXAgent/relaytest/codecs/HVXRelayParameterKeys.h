#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::relaytest {

// The relay parameters travel between invitation sessions under the protocol's keys and are
// read by the relay link under its own; the 21 pairs, protocol key first.
inline constexpr std::pair<std::string_view, std::string_view> kHVXRelayParameterKeyPairs[] = {
    {"VZRelayParameter_RelayBlob", "LDXRelayParameter_ClientData"},
    {"VZRelayParameter_SelfNatType", "LDXRelayParameter_SelfNatType"},
    {"VZRelayParameter_SelfBlob", "LDXRelayParameter_SelfBlob"},
    {"VZRelayParameter_SelfNatIP", "LDXRelayParameter_SelfExternalAddr"},
    {"VZRelayParameter_PeerID", "LDXRelayParameter_PeerID"},
    {"VZRelayParameter_PeerNatType", "LDXRelayParameter_PeerNatType"},
    {"VZRelayParameter_PeerBlob", "LDXRelayParameter_PeerBlob"},
    {"VZRelayParameter_PeerNatIP", "LDXRelayParameter_PeerExternalAddr"},
    {"VZRelayType", "LDXRelayType"},
    {"VZRelayParameter_ConnectionID", "LDXRelayParameter_ConnectionID"},
    {"VZRelayParameter_TransactionID", "LDXRelayParameter_TransactionID"},
    {"VZRelayParameter_Token", "LDXRelayParameter_Token"},
    {"VZRelayParameter_PeerRelayIP", "LDXRelayParameter_PeerRelayIP"},
    {"VZRelayParameter_PeerRelayPort", "LDXRelayParameter_PeerRelayPort"},
    {"VZRelayParameter_SelfRelayIP", "LDXRelayParameter_SelfRelayIP"},
    {"VZRelayParameter_SelfRelayPort", "LDXRelayParameter_SelfRelayPort"},
    {"VZRelayParameter_SelfRelayNatIP", "LDXRelayParameter_SelfRelayNatIP"},
    {"VZRelayParameter_SelfRelayNatPort", "LDXRelayParameter_SelfRelayNatPort"},
    {"VZRelayParameter_PeerRelayNatIP", "LDXRelayParameter_PeerRelayNatIP"},
    {"VZRelayParameter_PeerRelayNatPort", "LDXRelayParameter_PeerRelayNatPort"},
    {"VZRelayParameter_RemotePrimaryId", "LDXRelayParameter_RemotePrimaryId"},
};

// Copies the keys of the table that are present, values unchanged; other keys are dropped.
hvx::ValueDictionary HVXRelayParametersToLinkKeys(const hvx::ValueDictionary& protocolKeyed);
hvx::ValueDictionary HVXRelayParametersToProtocolKeys(const hvx::ValueDictionary& linkKeyed);

// The device's external IPv4 address (network order) from a connection blob, which holds it in
// bytes 1 to 4, least significant first; none for a blob shorter than 5 bytes.
std::optional<hvx::Data> HVXInvitationExternalAddressForSelfConnectionBlob(const std::optional<hvx::Data>& blob);

}  // namespace hvx::relaytest
