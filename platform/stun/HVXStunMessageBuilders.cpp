/*
 * Fills one HVXStunMessage with a transaction ID and a list of attributes, then hands it to the
 * wire writer, with one builder for each kind of STUN request, response or indication. A builder
 * that takes an output buffer drops the attributes and key of the previous message, checks its
 * arguments, settles the transaction ID, appends attributes through the _add helpers and ends in
 * writeOrLog. setTransactionIDAttributes only fills the message: it neither clears earlier
 * attributes nor writes a buffer. Where a message integrity attribute is added, it comes last. The
 * message object is the working storage, so one instance cannot build two packets at the same
 * time.
 */
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/UUIDData.h"
#include "platform/stun/HVXStunIntegrity.h"
#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "platform/stun/HVXStunMessageLog.h"

namespace {

// Both the least token length the relay builders accept and the exact number of bytes they send: a
// 32-byte token passes, and its first 20 bytes go out.
constexpr size_t kStunBuilderTokenLength = 20;
constexpr size_t kStunBuilderConnectionIDLength = 8;
constexpr size_t kStunBuilderRelayAddressLength = 4;
constexpr uint8_t kStunBuilderZeroDigest[kHVXStunMessageIntegrityLength] = {};

// The bytes under `key` when they are data of at least `minimum` bytes.
const hvx::Data* stunBuilderData(const hvx::Value& dictionary, const char* key, size_t minimum) {
  // A missing key, a value of another kind and data that is too short all end as null, so callers
  // need a single test. The bytes are borrowed, not copied, so the dictionary must stay alive
  // while they are used.
  const hvx::Value* found = dictionary.find(key);
  const hvx::Data* bytes = found ? found->dataValue() : nullptr;
  return bytes && bytes->size() >= minimum ? bytes : nullptr;
}

std::optional<uint16_t> stunBuilderPort(const hvx::Value& dictionary, const char* key) {
  const hvx::Value* found = dictionary.find(key);
  // Callers test whether a port is present, not its number, so a port of 0 in the dictionary still
  // counts as given.
  return found ? found->as<uint16_t>() : std::nullopt;
}

sockaddr_in stunBuilderIPv4(const hvx::Data& address, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  // sin_addr holds network byte order, so the four bytes are copied as they stand, while the port
  // is a host number and needs htons: 3478 is stored as the bytes 0D 96. The copy reads four bytes
  // unchecked; callers ensure them through the minimum they pass to stunBuilderData.
  std::memcpy(&sin.sin_addr, address.data(), kStunBuilderRelayAddressLength);
  return sin;
}

// The number under a dictionary value, as its low 64 bits.
std::optional<uint64_t> stunBuilderNumber(const hvx::Value& value) {
  if (auto unsignedValue = value.as<uint64_t>()) return unsignedValue;
  // A negative number keeps its bit pattern, so -1 becomes 0xFFFFFFFFFFFFFFFF. The unsigned
  // reading comes first, as values above the signed 64-bit range can only be read that way.
  if (auto signedValue = value.as<int64_t>()) return static_cast<uint64_t>(*signedValue);
  return std::nullopt;
}

}  // namespace

// len counts the value's bytes and must agree with the union member that is filled, here 2 with
// u16. The number is stored in host order, without a byte swap at this point.
bool HVXStunMessage::_addUInt16AttributeValue(uint16_t type, uint16_t value) {
  HVXStunAttribute attribute;
  attribute.type = type;
  attribute.len = 2;
  attribute.valueType = 0;
  attribute.value.u16 = value;
  return addAttribute(&attribute);
}

bool HVXStunMessage::_addUInt32AttributeValue(uint16_t type, uint32_t value) {
  HVXStunAttribute attribute;
  attribute.type = type;
  attribute.len = 4;
  attribute.valueType = 0;
  attribute.value.u32 = value;
  return addAttribute(&attribute);
}

bool HVXStunMessage::_addUInt64AttributeValue(uint16_t type, uint64_t value) {
  HVXStunAttribute attribute;
  attribute.type = type;
  attribute.len = 8;
  attribute.valueType = 0;
  attribute.value.u64 = value;
  return addAttribute(&attribute);
}

bool HVXStunMessage::_addBinaryDataAttributeValue(uint16_t type, std::span<const uint8_t> value) {
  // Both limits are tested before numAttribute_ grows, so a refused value leaves the message as it
  // was. The size check also keeps the memcpy below inside the fixed binary field.
  if (value.size() > static_cast<size_t>(kHVXStunBinaryDataCapacity) || numAttribute_ >= kMaxAttributes) return false;
  // Built in place: a record is 1.5 KB, most of it the binary field.
  HVXStunAttribute& attribute = attributes_[numAttribute_++];
  attribute.type = type;
  attribute.len = static_cast<uint16_t>(value.size());
  attribute.valueType = 0;
  attribute.value.binaryData.len = static_cast<int32_t>(value.size());
  // An empty value still adds an attribute, with length 0; the copy is skipped because an empty
  // span may have a null data pointer.
  if (!value.empty()) std::memcpy(attribute.value.binaryData.data, value.data(), value.size());
  return true;
}

bool HVXStunMessage::_addUUIDAttributeValue(uint16_t type, const std::string& uuidString) {
  // The text form is turned into bytes first, and a string that yields none adds no attribute.
  std::optional<hvx::Data> bytes = HVXGetUUIDData(uuidString);
  if (!bytes) return false;
  return _addBinaryDataAttributeValue(type, *bytes);
}

bool HVXStunMessage::_addXORAddressAttributeValue(uint16_t type, const sockaddr* address) {
  if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return false;
  HVXStunAttribute attribute;
  attribute.type = type;
  attribute.valueType = 0;
  // sockaddr_in is smaller than the storage, so the rest is zeroed to leave no stray stack bytes
  // after an IPv4 address.
  std::memset(&attribute.value.ss, 0, sizeof(attribute.value.ss));
  const size_t size = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // The address is stored plain, with no XOR applied here. The size follows sa_family, so the
  // caller must have a whole sockaddr_in or sockaddr_in6 behind the pointer.
  std::memcpy(&attribute.value.ss, address, size);
  // Length of the encoded value, not of the sockaddr: 4 bytes for family and port, plus 4 address
  // bytes for IPv4 (8) or 16 for IPv6 (20).
  attribute.len = address->sa_family == AF_INET ? 8 : 20;
  return addAttribute(&attribute);
}

bool HVXStunMessage::useRandomTransactionID() {
  // The bytes are drawn into a local array, so a failed draw leaves the previous transactionID_
  // untouched.
  std::array<uint8_t, 12> bytes;
  if (!hvx::stun::stunRandomTransactionID(bytes.data())) {
    QLLog(kHVXStunMessageLog, "no random transaction ID available");
    return false;
  }
  transactionID_ = bytes;
  return true;
}

// Appends to whatever attributes the message already holds, in the dictionary's iteration order.
// When one value fails, the entries before it stay in the message, so after a false result the
// message is only partly filled.
bool HVXStunMessage::setTransactionIDAttributes(const std::optional<hvx::Data>& transactionID,
                                                const HVXStunAttributeDictionary& attributes) {
  if (transactionID) {
    if (!setTransactionID(*transactionID)) return false;
  } else if (!useRandomTransactionID()) {
    return false;
  }
  const hvx::Data* integrityKey = nullptr;
  for (const auto& [key, value] : attributes) {
    // At most one of these four pointers is set, since the variant holds one kind at a time. The
    // branches below need both the right key and the right kind.
    const int64_t* number = std::get_if<int64_t>(&value);
    const hvx::Data* data = std::get_if<hvx::Data>(&value);
    const std::string* text = std::get_if<std::string>(&value);
    const HVXSockAddrWrapper* address = std::get_if<HVXSockAddrWrapper>(&value);
    bool added = false;
    bool kindKnown = true;
    if (key == HVXStunAtrributeRequestedTransportKey && number) {
      // The low 8 bits go into the top byte of the 32-bit value and the other three bytes stay
      // zero: 17 becomes 0x11000000.
      added = _addUInt32AttributeValue(kHVXStunAttrRequestedTransport, static_cast<uint32_t>(*number & 0xFF) << 24);
    } else if (key == HVXStunAttributeTXSessionTokenKey && data) {
      added = _addBinaryDataAttributeValue(kHVXStunAttrRelaySessionToken, *data);
    } else if (key == HVXStunAttributeTXSessionIDKey && text) {
      added = _addUUIDAttributeValue(kHVXStunAttrRelaySessionID, *text);
    } else if (key == HVXStunAttributeLifeTimeKey && number) {
      added = _addUInt32AttributeValue(kHVXStunAttrLifetime, static_cast<uint32_t>(*number));
    } else if (key == HVXStunAttributeTXReallocTokenKey && data) {
      added = _addBinaryDataAttributeValue(kHVXStunAttrReallocToken, *data);
    } else if (key == HVXStunAttributeMessageIntegrityKey && data) {
      // Only remembered here, because the dictionary may yield this key before others and the
      // integrity attribute has to follow everything it covers. The pointer refers to the
      // dictionary's own entry; setting added keeps the loop going.
      integrityKey = data;
      added = true;
    } else if (key == HVXStunAttributeDataKey && data) {
      added = _addBinaryDataAttributeValue(kHVXStunAttrData, *data);
    } else if (key == HVXStunAttributeChannelNumberKey && number) {
      // The channel number fills the upper 16 bits and the lower 16 stay zero: 0x4001 becomes
      // 0x40010000. Higher bits of the given number are masked off.
      added = _addUInt32AttributeValue(kHVXStunAttrChannelNumber, static_cast<uint32_t>(*number & 0xFFFF) << 16);
    } else if (key == HVXStunAttributeXORMappedAddressKey && address) {
      added = _addXORAddressAttributeValue(kHVXStunAttrXORMappedAddress, address->sa());
    } else if (key == HVXStunAttributeCellularRATKey && number) {
      added = _addUInt32AttributeValue(kHVXStunAttrCellularRAT, static_cast<uint32_t>(*number & 0xFF));
    } else if (key == HVXStunAttributeSoftwareKey && data) {
      added = _addBinaryDataAttributeValue(kHVXStunAttrSoftware, *data);
    } else {
      // A known key whose value has the wrong kind lands here too, so it is logged and skipped
      // like an unknown key instead of failing the call.
      kindKnown = false;
    }
    if (!kindKnown) {
      QLWarn(kHVXStunMessageLog, "receive unknown stun attribute key %@ for TX stun message, ignore.", key);
      continue;
    }
    if (!added) {
      QLLog(kHVXStunMessageLog, "setTransactionID:attributes: value under %@ does not fit", key);
      return false;
    }
  }
  if (integrityKey) {
    if (!_addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, kStunBuilderZeroDigest)) return false;
    // The key is copied, so the message does not depend on the dictionary after return. It is set
    // only once the digest attribute has found room, which keeps the two together.
    key_ = *integrityKey;
  }
  return true;
}

bool HVXStunMessage::writeOrLog(std::span<uint8_t> outputBuffer, int32_t* outputLength, bool internal,
                                const char* failureLine) {
  if (writeOutputLengthInternal(outputBuffer, outputLength, internal)) return true;
  // The text is passed in the format position, so a failure line must not contain percent
  // specifiers.
  QLLog(kHVXStunMessageLog, failureLine);
  return false;
}

bool HVXStunMessage::allocationRequestWithDictionaryToBufferOutputBufferOutputLengthLifeTime(
    const hvx::Value& dictionary, std::span<uint8_t> outputBuffer, int32_t* outputLength, int32_t lifeTime) {
  static constexpr const char* kFailure = "allocationRequestToPacketBuffer - invalid parameter.";
  // The minimum of 0 means any data passes here; the length is left to setTransactionID, whose
  // refusal fails the call below.
  const hvx::Data* transactionID = stunBuilderData(dictionary, kHVXRelayParameterTransactionIDKey, 0);
  const hvx::Data* connectionID =
      stunBuilderData(dictionary, kHVXRelayParameterConnectionIDKey, kStunBuilderConnectionIDLength);
  const hvx::Data* relayIP = stunBuilderData(dictionary, kHVXRelayParameterPeerRelayIPKey, kStunBuilderRelayAddressLength);
  const std::optional<uint16_t> relayPort = stunBuilderPort(dictionary, kHVXRelayParameterPeerRelayPortKey);
  const hvx::Data* token = stunBuilderData(dictionary, kHVXRelayParameterTokenKey, kStunBuilderTokenLength);
  numAttribute_ = 0;
  key_.reset();
  // The order matters: the null tests run before the pointers are followed, and setTransactionID
  // is reached only with a usable output. A later missing field still fails the call, but by then
  // the transaction ID has been replaced.
  if (outputBuffer.empty() || !outputLength || !transactionID || !setTransactionID(*transactionID) || !connectionID ||
      !relayIP || !relayPort || !token) {
    QLLog(kHVXStunMessageLog, kFailure);
    return false;
  }
  uint64_t reservation = 0;
  // Assembles the number with the first byte lowest, independent of the host's byte order: 01 02
  // 03 04 05 06 07 08 gives 0x0807060504030201. Bytes after the eighth are ignored.
  for (size_t i = 0; i < kStunBuilderConnectionIDLength; ++i) reservation |= uint64_t{(*connectionID)[i]} << (8 * i);
  const sockaddr_in relay = stunBuilderIPv4(*relayIP, *relayPort);
  _addUInt32AttributeValue(kHVXStunAttrRequestedTransport, uint32_t{IPPROTO_UDP} << 24);
  _addUInt64AttributeValue(kHVXStunAttrReservationToken, reservation);
  _addXORAddressAttributeValue(kHVXStunAttrXORRelayedAddress, reinterpret_cast<const sockaddr*>(&relay));
  _addUInt32AttributeValue(kHVXStunAttrLifetime, static_cast<uint32_t>(lifeTime));
  // The token's first 20 bytes are themselves the integrity value here, and key_ stays empty,
  // unlike the builders that add a zero digest and set key_.
  _addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity,
                               std::span<const uint8_t>(token->data(), kStunBuilderTokenLength));
  return writeOrLog(outputBuffer, outputLength, true, kFailure);
}

bool HVXStunMessage::channelBindRequestWithDictionaryToBufferOutputBufferOutputLengthChannelNumber(
    const hvx::Value& dictionary, std::span<uint8_t> outputBuffer, int32_t* outputLength, uint16_t channelNumber) {
  static constexpr const char* kFailure = "channelBindRequestToBufferWithDictionary - invalid parameter.";
  const hvx::Data* transactionID = stunBuilderData(dictionary, kHVXRelayParameterTransactionIDKey, 0);
  const hvx::Data* natIP = stunBuilderData(dictionary, kHVXRelayParameterPeerRelayNatIPKey, kStunBuilderRelayAddressLength);
  const std::optional<uint16_t> natPort = stunBuilderPort(dictionary, kHVXRelayParameterPeerRelayNatPortKey);
  const hvx::Data* token = stunBuilderData(dictionary, kHVXRelayParameterTokenKey, kStunBuilderTokenLength);
  numAttribute_ = 0;
  key_.reset();
  if (outputBuffer.empty() || !outputLength || !transactionID || !setTransactionID(*transactionID) || !natIP ||
      !natPort || !token) {
    QLLog(kHVXStunMessageLog, kFailure);
    return false;
  }
  const sockaddr_in peer = stunBuilderIPv4(*natIP, *natPort);
  char peerText[kHVXSockAddrStringSize];
  // The text helper is given a host-order number, so the stored network-order address is swapped
  // back for the log line.
  HVXIPv4AddressToString(peerText, ntohl(peer.sin_addr.s_addr));
  QLLog(kHVXStunMessageLog, "channelBindRequestWithDictionaryToBuffer - Peer NAT address %@:%u.",
        std::string(peerText), static_cast<unsigned>(*natPort));
  _addUInt32AttributeValue(kHVXStunAttrChannelNumber, uint32_t{channelNumber} << 16);
  _addXORAddressAttributeValue(kHVXStunAttrXORPeerAddress, reinterpret_cast<const sockaddr*>(&peer));
  _addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity,
                               std::span<const uint8_t>(token->data(), kStunBuilderTokenLength));
  return writeOrLog(outputBuffer, outputLength, true, kFailure);
}

bool HVXStunMessage::refreshRequestToBufferOutputLengthLifeTime(std::span<uint8_t> outputBuffer,
                                                               int32_t* outputLength, int32_t lifeTime) {
  static constexpr const char* kFailure = "refreshRequestToBuffer - invalid parameter.";
  numAttribute_ = 0;
  // A key left from an earlier message must go, because this request adds no integrity attribute.
  key_.reset();
  if (outputBuffer.empty() || !outputLength || !useRandomTransactionID()) {
    QLLog(kHVXStunMessageLog, kFailure);
    return false;
  }
  _addUInt32AttributeValue(kHVXStunAttrLifetime, static_cast<uint32_t>(lifeTime));
  return writeOrLog(outputBuffer, outputLength, true, kFailure);
}

bool HVXStunMessage::bindingRequestToBufferOutputLengthTransactionIDNominateCountUserNameUsernameLenSendTimeKeyData(
    std::span<uint8_t> outputBuffer, int32_t* outputLength, const uint8_t* transactionID, int32_t nominateCount,
    const uint8_t* userName, int32_t usernameLen, uint16_t sendTime, const hvx::Data* keyData) {
  static constexpr const char* kFailure = "bindingRequestToBuffer - invalid parameter.";
  numAttribute_ = 0;
  key_.reset();
  // A raw pointer carries no length, so the caller must supply kTransactionIDLength readable
  // bytes. Null asks for a random ID instead. This runs before the buffer check, so the ID may
  // change even when the call is refused.
  const bool idReady = transactionID ? setTransactionID(std::span<const uint8_t>(transactionID, kTransactionIDLength))
                                     : useRandomTransactionID();
  // Count and user name travel together: if the count is below 1 or the name is null or empty,
  // both are left out and the request is still sent. The name's upper limit is therefore checked
  // only when it will be used.
  const bool nominates = nominateCount >= 1 && userName && usernameLen >= 1;
  if (outputBuffer.empty() || !outputLength || !idReady || (nominates && usernameLen > kHVXStunBinaryDataCapacity)) {
    QLLog(kHVXStunMessageLog, kFailure);
    return false;
  }
  if (nominates) {
    _addUInt32AttributeValue(kHVXStunAttrNominationCount, static_cast<uint32_t>(nominateCount));
    _addBinaryDataAttributeValue(kHVXStunAttrUserName,
                                 std::span<const uint8_t>(userName, static_cast<size_t>(usernameLen)));
  }
  if (sendTime != 0) {
    // High byte first, with the last two bytes zero, where the response puts its delay: a sendTime
    // of 0x1234 gives 12 34 00 00. A sendTime of 0 means no timing attribute.
    const uint8_t timing[4] = {static_cast<uint8_t>(sendTime >> 8), static_cast<uint8_t>(sendTime), 0, 0};
    _addBinaryDataAttributeValue(kHVXStunAttrTiming, timing);
  }
  if (keyData) {
    _addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, kStunBuilderZeroDigest);
    key_ = *keyData;
  }
  return writeOrLog(outputBuffer, outputLength, true, kFailure);
}

bool HVXStunMessage::bindingResponseToBufferOutputLengthTransactionIDNominateCountEchoTimeDelayKeyData(
    std::span<uint8_t> outputBuffer, int32_t* outputLength, const hvx::Data* transactionID, int32_t nominateCount,
    uint16_t echoTime, uint16_t delay, const hvx::Data* keyData) {
  static constexpr const char* kFailure = "bindingResponseToBuffer - invalid parameter.";
  numAttribute_ = 0;
  key_.reset();
  if (outputBuffer.empty() || !outputLength || !transactionID || !setTransactionID(*transactionID)) {
    QLLog(kHVXStunMessageLog, kFailure);
    return false;
  }
  if (nominateCount >= 1) _addUInt32AttributeValue(kHVXStunAttrNominationCount, static_cast<uint32_t>(nominateCount));
  // The echo time decides for both fields: when it is 0 the delay is dropped as well. With
  // echoTime 0x1234 and delay 5 the bytes are 12 34 00 05.
  if (echoTime != 0) {
    const uint8_t timing[4] = {static_cast<uint8_t>(echoTime >> 8), static_cast<uint8_t>(echoTime),
                               static_cast<uint8_t>(delay >> 8), static_cast<uint8_t>(delay)};
    _addBinaryDataAttributeValue(kHVXStunAttrTiming, timing);
  }
  if (keyData) {
    _addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, kStunBuilderZeroDigest);
    key_ = *keyData;
  }
  return writeOrLog(outputBuffer, outputLength, true, kFailure);
}

bool HVXStunMessage::dataIndicationToBufferOutputLengthDataDataLenKeyData(std::span<uint8_t> outputBuffer,
                                                                         int32_t* outputLength, const uint8_t* data,
                                                                         int32_t dataLen, const hvx::Data* keyData) {
  static constexpr const char* kFailure = "failed to create data indication with invalid parameter.";
  numAttribute_ = 0;
  key_.reset();
  // An indication without payload is refused, not sent empty. The lower bound also keeps a
  // negative dataLen from turning into a huge size_t in the span below.
  if (outputBuffer.empty() || !outputLength || !data || dataLen < 1 || dataLen > kHVXStunBinaryDataCapacity) {
    QLLog(kHVXStunMessageLog, kFailure);
    return false;
  }
  // The previous ID is overwritten with twelve zero bytes, so an indication never carries the ID
  // of an earlier request built on this object.
  transactionID_ = std::array<uint8_t, 12>{};
  _addBinaryDataAttributeValue(kHVXStunAttrData, std::span<const uint8_t>(data, static_cast<size_t>(dataLen)));
  if (keyData) {
    _addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, kStunBuilderZeroDigest);
    key_ = *keyData;
  }
  return writeOrLog(outputBuffer, outputLength, true, kFailure);
}

bool HVXStunMessage::trexaStunMessageToBufferOutputLengthStunMessageDictionary(std::span<uint8_t> outputBuffer,
                                                                               int32_t* outputLength,
                                                                               const hvx::Value& dictionary) {
  static constexpr const char* kFailure = "trexaStunMessageToBuffer - invalid parameter.";
  numAttribute_ = 0;
  key_.reset();
  const hvx::ValueDictionary* entries = dictionary.dictionaryValue();
  if (outputBuffer.empty() || !outputLength || !entries) {
    QLLog(kHVXStunMessageLog, kFailure);
    return false;
  }
  const hvx::Value* givenID = entries->find(HVXStunMessageTransactionIDKey);
  const hvx::Data* givenIDBytes = givenID ? givenID->dataValue() : nullptr;
  // A value under the ID key that is not data counts as absent and gets a random ID, while data
  // that setTransactionID refuses fails the call.
  if (givenIDBytes ? !setTransactionID(*givenIDBytes) : !useRandomTransactionID()) {
    QLLog(kHVXStunMessageLog, kFailure);
    return false;
  }
  for (const auto& [key, value] : *entries) {
    const hvx::Data* data = value.dataValue();
    const std::optional<uint64_t> number = stunBuilderNumber(value);
    // Stays true when no branch matches, so unknown keys, values of the wrong kind and the
    // transaction ID entry itself are passed over silently. Only a matched value that cannot be
    // added stops the build.
    bool fits = true;
    if (key == HVXStunAttributeTXRelaySessionTokenKey && data) {
      fits = _addBinaryDataAttributeValue(kHVXStunAttrTrexaRelaySessionToken, *data);
    } else if (key == HVXStunAttributeTXRelaySessionIDKey && data) {
      fits = _addBinaryDataAttributeValue(kHVXStunAttrTrexaRelaySessionID, *data);
    } else if (key == HVXStunAttributeTXInternalRelaySessionIDKey && number) {
      // Only the low 16 bits are kept: 0x12345 is sent as 0x2345.
      fits = _addUInt16AttributeValue(kHVXStunAttrTrexaInternalRelaySessionID, static_cast<uint16_t>(*number));
    } else if (key == HVXStunAttributeTXDataKey && data) {
      fits = _addBinaryDataAttributeValue(kHVXStunAttrTrexaData, *data);
    } else if (key == HVXStunAttributeTXRequestNonceKey && number) {
      fits = _addUInt64AttributeValue(kHVXStunAttrTrexaRequestNonce, *number);
    } else if (key == HVXStunAttributeTXRequestHMACKey && data) {
      fits = _addBinaryDataAttributeValue(kHVXStunAttrTrexaRequestHMAC, *data);
    }
    if (!fits) {
      QLLog(kHVXStunMessageLog, kFailure);
      return false;
    }
  }
  // The one builder here that passes false for internal; the others pass true.
  return writeOrLog(outputBuffer, outputLength, false, kFailure);
}
