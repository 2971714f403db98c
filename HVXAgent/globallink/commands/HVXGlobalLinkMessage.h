#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "HVXAgent/globallink/commands/HVXGlobalLinkAttribute.h"
#include "platform/foundation/HVXSockAddrWrapper.h"
#include "platform/value/Data.h"

// Attribute types of a control command.
enum : uint16_t {
  HVXGLAttributeTypeCounter = 1,
  HVXGLAttributeTypeTransport = 2,
  HVXGLAttributeTypeConnData = 3,
  HVXGLAttributeTypeSKEData = 4,
  HVXGLAttributeTypeRAT = 5,
  HVXGLAttributeTypeMTU = 6,
  HVXGLAttributeTypeAcceptDelay = 7,
  HVXGLAttributeTypeRelayRemoteAddress = 8,
  HVXGLAttributeTypeHMac = 9,
};

// Keys of setAttributes; each key's value is its own name as text.
inline constexpr const char* HVXGlobalLinkAttributeCounterKey = "HVXGlobalLinkAttributeCounterKey";
inline constexpr const char* HVXGlobalLinkAttributeTransportKey = "HVXGlobalLinkAttributeTransportKey";
inline constexpr const char* HVXGlobalLinkAttributeConnDataKey = "HVXGlobalLinkAttributeConnDataKey";
inline constexpr const char* HVXGlobalLinkAttributeSKEDataKey = "HVXGlobalLinkAttributeSKEDataKey";
inline constexpr const char* HVXGlobalLinkAttributeRATKey = "HVXGlobalLinkAttributeRATKey";
inline constexpr const char* HVXGlobalLinkAttributeMTUKey = "HVXGlobalLinkAttributeMTUKey";
inline constexpr const char* HVXGlobalLinkAttributeAcceptDelayKey = "HVXGlobalLinkAttributeAcceptDelayKey";
inline constexpr const char* HVXGlobalLinkAttributeRelayRemoteAddressKey = "HVXGlobalLinkAttributeRelayRemoteAddressKey";
inline constexpr const char* HVXGlobalLinkAttributeHMacKey = "HVXGlobalLinkAttributeHMacKey";

using HVXGlobalLinkAttributeValue = std::variant<int64_t, hvx::Data, HVXSockAddrWrapper>;
// Keys and values in enumeration order.
using HVXGlobalLinkAttributeDictionary = std::vector<std::pair<std::string, HVXGlobalLinkAttributeValue>>;

// A control command the two ends of a global link exchange: a 20-byte header (command, length
// of the attributes, 16 reserved bytes), at most 20 attributes without padding, at most 1024
// bytes, and with a key an HMAC-SHA1 attribute last over everything before its last 24 bytes.
// One thread at a time. Log lines go to the "GL" category.
class HVXGlobalLinkMessage {
 public:
  static constexpr int kMaxAttributes = 20;
  static constexpr size_t kHeaderLength = 20;
  static constexpr size_t kMaxLength = 1024;

  explicit HVXGlobalLinkMessage(int64_t command);
  HVXGlobalLinkMessage(const HVXGlobalLinkMessage&) = delete;
  HVXGlobalLinkMessage& operator=(const HVXGlobalLinkMessage&) = delete;

  static std::unique_ptr<HVXGlobalLinkMessage> messageWithCommandAttributes(
      int64_t command, const HVXGlobalLinkAttributeDictionary& attributes);
  // None when the reader refuses the bytes.
  static std::unique_ptr<HVXGlobalLinkMessage> messageWithBufferLength(const uint8_t* buffer, int32_t length);

  int64_t command() const { return command_; }
  const std::optional<hvx::Data>& hmacKeyData() const { return hmacKeyData_; }
  int numAttribute() const { return numAttribute_; }
  const HVXGlobalLinkAttribute* attributeAt(int index) const;

  // One attribute per known key; HVXGlobalLinkAttributeHMacKey's data becomes the key and a
  // placeholder HMAC attribute is appended last. Unknown keys and values of the wrong kind are
  // skipped with a log line.
  void setAttributes(const HVXGlobalLinkAttributeDictionary& attributes);
  bool _addAttribute(const HVXGlobalLinkAttribute* attribute);
  bool _addUInt16AttributeValue(uint16_t type, uint16_t value);
  bool _addUInt32AttributeValue(uint16_t type, uint32_t value);
  bool _addUInt64AttributeValue(uint16_t type, uint64_t value);
  // Refused (nothing added) for an address neither IPv4 nor IPv6.
  bool _addAddressAttributeValue(uint16_t type, const sockaddr* address);
  // Refused (nothing added) for more than 512 bytes.
  bool _addBinaryDataAttributeValue(uint16_t type, std::span<const uint8_t> value);
  bool getAttributeAttribute(uint16_t type, HVXGlobalLinkAttribute* attribute) const;

  // Writes into `output` (at least 1024 bytes, else false). An attribute that would pass byte
  // 1024 and all after it are left out; when that would leave out the HMAC attribute the write
  // fails. Success: true, `*outputLength` = the bytes written.
  bool writeOutputLength(std::span<uint8_t> output, int32_t* outputLength);
  // Failure (false): under 20 bytes, a length field past the input, an attribute header or value
  // past the input, a value shorter than its kind or binary over 512 bytes. At most 20
  // attributes are read; the rest is ignored.
  bool readInputLength(const uint8_t* input, int32_t inputLength);
  // HMAC-SHA1 under `key` over all but the last 24 bytes equals the last 20; false under 44.
  static bool verifyHMacDigestWithKeyInputBufferInputLength(std::span<const uint8_t> key, const uint8_t* input,
                                                           int32_t inputLength);

 private:
  int64_t command_;
  std::optional<hvx::Data> hmacKeyData_;
  HVXGlobalLinkAttribute attributes_[kMaxAttributes];
  int numAttribute_ = 0;
};
