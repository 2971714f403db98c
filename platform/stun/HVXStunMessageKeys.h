/*
 * Names the dictionary entries from which the STUN builders take their input, in three groups that
 * belong to different builders and are not interchangeable. A builder looks for the exact text, so
 * changing a string here breaks every caller that spells it out.
 */
#pragma once

// Keys of the dictionaries the STUN builders read. Each key's value is its own name as text
// (docs/formats.md, "STUN messages").

// setTransactionIDAttributes: one attribute per key.
inline constexpr const char* HVXStunAtrributeRequestedTransportKey = "HVXStunAtrributeRequestedTransportKey";
inline constexpr const char* HVXStunAttributeTXSessionTokenKey = "HVXStunAttributeTXSessionTokenKey";
// Read as a UUID in text form and converted to bytes, unlike HVXStunAttributeTXRelaySessionIDKey,
// whose value must already be data.
inline constexpr const char* HVXStunAttributeTXSessionIDKey = "HVXStunAttributeTXSessionIDKey";
inline constexpr const char* HVXStunAttributeLifeTimeKey = "HVXStunAttributeLifeTimeKey";
inline constexpr const char* HVXStunAttributeTXReallocTokenKey = "HVXStunAttributeTXReallocTokenKey";
inline constexpr const char* HVXStunAttributeMessageIntegrityKey = "HVXStunAttributeMessageIntegrityKey";
inline constexpr const char* HVXStunAttributeDataKey = "HVXStunAttributeDataKey";
// An integer of which the low 16 bits are used.
inline constexpr const char* HVXStunAttributeChannelNumberKey = "HVXStunAttributeChannelNumberKey";
// The value is an HVXSockAddrWrapper holding an IPv4 or IPv6 address.
inline constexpr const char* HVXStunAttributeXORMappedAddressKey = "HVXStunAttributeXORMappedAddressKey";
inline constexpr const char* HVXStunAttributeCellularRATKey = "HVXStunAttributeCellularRATKey";
inline constexpr const char* HVXStunAttributeSoftwareKey = "HVXStunAttributeSoftwareKey";

// The relay service's messages (trexaStunMessageToBufferOutputLengthStunMessageDictionary).
inline constexpr const char* HVXStunMessageTransactionIDKey = "HVXStunMessageTransactionIDKey";
inline constexpr const char* HVXStunAttributeTXRelaySessionTokenKey = "HVXStunAttributeTXRelaySessionTokenKey";
inline constexpr const char* HVXStunAttributeTXRelaySessionIDKey = "HVXStunAttributeTXRelaySessionIDKey";
inline constexpr const char* HVXStunAttributeTXInternalRelaySessionIDKey =
    "HVXStunAttributeTXInternalRelaySessionIDKey";
inline constexpr const char* HVXStunAttributeTXDataKey = "HVXStunAttributeTXDataKey";
// An integer, signed or unsigned, sent as 64 bits.
inline constexpr const char* HVXStunAttributeTXRequestNonceKey = "HVXStunAttributeTXRequestNonceKey";
inline constexpr const char* HVXStunAttributeTXRequestHMACKey = "HVXStunAttributeTXRequestHMACKey";

// The UDP relay link's relay-parameter dictionary (the relay Allocate and ChannelBind builders).
inline constexpr const char* kHVXRelayParameterTransactionIDKey = "LDXRelayParameter_TransactionID";
// Data of at least 8 bytes; the first 8 become the reservation token. In this group the text
// begins with LDX while the constant begins with kHVX, so the text cannot be derived from the
// name.
inline constexpr const char* kHVXRelayParameterConnectionIDKey = "LDXRelayParameter_ConnectionID";
// Data, not text: at least 4 bytes, in network order.
inline constexpr const char* kHVXRelayParameterPeerRelayIPKey = "LDXRelayParameter_PeerRelayIP";
inline constexpr const char* kHVXRelayParameterPeerRelayPortKey = "LDXRelayParameter_PeerRelayPort";
inline constexpr const char* kHVXRelayParameterPeerRelayNatIPKey = "LDXRelayParameter_PeerRelayNatIP";
inline constexpr const char* kHVXRelayParameterPeerRelayNatPortKey = "LDXRelayParameter_PeerRelayNatPort";
inline constexpr const char* kHVXRelayParameterTokenKey = "LDXRelayParameter_Token";
