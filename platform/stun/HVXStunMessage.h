#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/HVXSockAddrWrapper.h"
#include "platform/stun/HVXStunAttribute.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"

// A value of the attribute dictionary setTransactionIDAttributes reads: a number, bytes, a
// UUID string or a socket address.
using HVXStunAttributeDictionaryValue = std::variant<int64_t, hvx::Data, std::string, HVXSockAddrWrapper>;
// Keys (HVXStunMessageKeys.h) and values in enumeration order.
using HVXStunAttributeDictionary = std::vector<std::pair<std::string, HVXStunAttributeDictionaryValue>>;

// The STUN codec of every STUN packet of the system: an in-memory message (type, transaction
// ID, a table of at most 20 attributes, an optional integrity key), its writer and reader in
// the plain form and the form prefixed by the byte 0x0F, and the builders of the requests and
// indications the system sends. Keeps no protocol state. One thread at a time.
//
// Everything read is bounded by the bytes received and by each value's kind; everything
// written is bounded by the caller's buffer. The integrity digest (HMAC-SHA1 over everything
// before the final 24 bytes, the prefix byte included in the prefixed form) is written only
// when MESSAGE-INTEGRITY is the last attribute. Log lines go to the "StunMsg" category.
class HVXStunMessage {
 public:
  static constexpr int kMaxAttributes = 20;
  static constexpr size_t kHeaderLength = 20;
  static constexpr size_t kTransactionIDLength = 12;
  static constexpr uint8_t kPrefixByte = 0x0F;
  static constexpr uint32_t kMagicCookie = 0x2112A442;

  // A message of that type with an empty table, no key and no transaction ID.
  explicit HVXStunMessage(int64_t type);
  HVXStunMessage(const HVXStunMessage&) = delete;
  HVXStunMessage& operator=(const HVXStunMessage&) = delete;

  int64_t type() const { return type_; }
  // After a write: the attribute bytes written; after a read: the header's length field.
  uint16_t len() const { return len_; }
  // Set: exactly 12 bytes, else false and nothing changes. Absent until set or read.
  const std::optional<std::array<uint8_t, 12>>& transactionID() const { return transactionID_; }
  bool setTransactionID(std::span<const uint8_t> transactionID);
  const std::optional<hvx::Data>& key() const { return key_; }
  void setKey(std::optional<hvx::Data> key) { key_ = std::move(key); }
  double startTime() const { return startTime_; }
  void setStartTime(double startTime) { startTime_ = startTime; }
  int numAttribute() const { return numAttribute_; }
  // The entry at `index` (0 ≤ index < numAttribute()), else null.
  const HVXStunAttribute* attributeAt(int index) const;

  // "[type/lenB/transaction ID]": type as 4 hex digits, the ID as 24 hex digits or "(none)".
  std::string description() const;

  // Copies the record into the next entry: true; false, adding nothing, for null or a full table.
  bool addAttribute(const HVXStunAttribute* attribute);
  bool hasAttribute(uint16_t type) const;
  // The first entry of that type where it stands (no copy of its room), else null.
  const HVXStunAttribute* firstAttribute(uint16_t type) const;
  // Copies the first entry of that type into `attribute`: true; false when absent.
  bool getAttributeAttribute(uint16_t type, HVXStunAttribute* attribute) const;
  // Both transaction IDs present and equal.
  bool isMatchingResponse(const HVXStunMessage* other) const;

  // Each appends one record; false, adding nothing, when the table is full or the value does
  // not fit (binary over 1472 bytes; a string that is not a UUID; an address that is neither
  // IPv4 nor IPv6).
  bool _addUInt16AttributeValue(uint16_t type, uint16_t value);
  bool _addUInt32AttributeValue(uint16_t type, uint32_t value);
  bool _addUInt64AttributeValue(uint16_t type, uint64_t value);
  bool _addBinaryDataAttributeValue(uint16_t type, std::span<const uint8_t> value);
  bool _addUUIDAttributeValue(uint16_t type, const std::string& uuidString);
  bool _addXORAddressAttributeValue(uint16_t type, const sockaddr* address);

  // Sets the transaction ID (12 bytes; a fresh random one when none is given) and appends one
  // attribute per known key, in order, MESSAGE-INTEGRITY last (its data becomes the key).
  // Unknown keys and values of the wrong kind are skipped with a warning. False when the ID
  // given is not 12 bytes, a random one cannot be drawn, or a value does not fit its attribute.
  bool setTransactionIDAttributes(const std::optional<hvx::Data>& transactionID,
                                  const HVXStunAttributeDictionary& attributes);

  // ---- builders: write into `outputBuffer` (its size is the capacity), set `*outputLength`
  // to the bytes written; false after the builder's invalid-parameter line when an argument
  // is missing or out of range, or when the message does not fit. The message's type is the
  // caller's. ----

  // Relay Allocate (prefixed): REQUESTED-TRANSPORT UDP, RESERVATION-TOKEN (ConnectionID, at
  // least 8 bytes), XOR-RELAYED-ADDRESS (PeerRelayIP, at least 4 bytes, and PeerRelayPort),
  // LIFETIME, MESSAGE-INTEGRITY holding the first 20 bytes of Token (at least 20; no HMAC).
  bool allocationRequestWithDictionaryToBufferOutputBufferOutputLengthLifeTime(const hvx::Value& dictionary,
                                                                               std::span<uint8_t> outputBuffer,
                                                                               int32_t* outputLength,
                                                                               int32_t lifeTime);
  // Relay ChannelBind (prefixed): CHANNEL-NUMBER, XOR-PEER-ADDRESS (PeerRelayNatIP and
  // PeerRelayNatPort), MESSAGE-INTEGRITY holding the first 20 bytes of Token.
  bool channelBindRequestWithDictionaryToBufferOutputBufferOutputLengthChannelNumber(const hvx::Value& dictionary,
                                                                                     std::span<uint8_t> outputBuffer,
                                                                                     int32_t* outputLength,
                                                                                     uint16_t channelNumber);
  // Relay Refresh (prefixed, random transaction ID): LIFETIME.
  bool refreshRequestToBufferOutputLengthLifeTime(std::span<uint8_t> outputBuffer, int32_t* outputLength,
                                                  int32_t lifeTime);
  // Binding request (prefixed): nomination count and USERNAME when count ≥ 1 and a user name
  // of at least 1 byte is given; timing when sendTime ≠ 0; MESSAGE-INTEGRITY with keyData.
  // `transactionID`: 12 bytes, or null for a random one.
  bool bindingRequestToBufferOutputLengthTransactionIDNominateCountUserNameUsernameLenSendTimeKeyData(
      std::span<uint8_t> outputBuffer, int32_t* outputLength, const uint8_t* transactionID, int32_t nominateCount,
      const uint8_t* userName, int32_t usernameLen, uint16_t sendTime, const hvx::Data* keyData);
  // Binding response (prefixed): nomination count when ≥ 1; timing when echoTime ≠ 0;
  // MESSAGE-INTEGRITY with keyData. `transactionID` must hold 12 bytes.
  bool bindingResponseToBufferOutputLengthTransactionIDNominateCountEchoTimeDelayKeyData(
      std::span<uint8_t> outputBuffer, int32_t* outputLength, const hvx::Data* transactionID, int32_t nominateCount,
      uint16_t echoTime, uint16_t delay, const hvx::Data* keyData);
  // Data indication (prefixed, twelve zero bytes of transaction ID): DATA (1 to 1472 bytes),
  // MESSAGE-INTEGRITY with keyData.
  bool dataIndicationToBufferOutputLengthDataDataLenKeyData(std::span<uint8_t> outputBuffer, int32_t* outputLength,
                                                            const uint8_t* data, int32_t dataLen,
                                                            const hvx::Data* keyData);
  // The relay service's messages (plain form): attributes per key of `dictionary` in order,
  // transaction ID from HVXStunMessageTransactionIDKey (12 bytes) or random.
  bool trexaStunMessageToBufferOutputLengthStunMessageDictionary(std::span<uint8_t> outputBuffer,
                                                                 int32_t* outputLength,
                                                                 const hvx::Value& dictionary);

  // ---- writer and reader ----

  // The prefixed form.
  bool writeOutputLength(std::span<uint8_t> outputBuffer, int32_t* outputLength);
  // Prefixed when `internal`, plain otherwise. Success: true, `*outputLength` = every byte
  // written (prefix included), len() = attribute bytes. Failure (false; the buffer's content
  // is then unspecified): no length pointer, no transaction ID, a record that does not fit its
  // kind, too little room, or a key set while MESSAGE-INTEGRITY is not the last entry.
  // Entries of unknown types are skipped with a log line.
  bool writeOutputLengthInternal(std::span<uint8_t> outputBuffer, int32_t* outputLength, bool internal);

  // The prefixed form (its first byte is not looked at: the links check it).
  bool readInputLength(const uint8_t* inputBuffer, int32_t inputLength);
  // Reads `inputLength` bytes (prefix included when `internal`). Success: true, with type,
  // len, transaction ID and up to 20 entries (later attributes are ignored); unknown types take
  // an entry with type and length only. Failure: false for a short input or a wrong cookie
  // (the table untouched), or an attribute header or value past the end of the input or out
  // of its kind's limits (the table then empty). The key is never changed.
  bool readInputLengthInternal(const uint8_t* inputBuffer, int32_t inputLength, bool internal);

  // HMAC-SHA1 under `key` over all but the last 24 bytes equals the last 20 (compared in
  // constant time). False for inputs under 44 bytes.
  static bool verifyMessageIntegrityWithKeyInputBufferInputLength(std::span<const uint8_t> key,
                                                                  const uint8_t* inputBuffer, int32_t inputLength);

 private:
  bool writeOrLog(std::span<uint8_t> outputBuffer, int32_t* outputLength, bool internal, const char* failureLine);
  bool useRandomTransactionID();

  int64_t type_;
  uint16_t len_ = 0;
  std::optional<std::array<uint8_t, 12>> transactionID_;
  std::optional<hvx::Data> key_;
  double startTime_ = 0;
  int numAttribute_ = 0;
  // Entries past numAttribute_ are never read; left uninitialised so that a message costs no
  // 30 KB clear per packet.
  HVXStunAttribute attributes_[kMaxAttributes];
};
