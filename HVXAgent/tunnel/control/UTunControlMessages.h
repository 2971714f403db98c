#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The messages of a paired device's control channel (docs/formats.md, "Control channel"): one
// type byte, then the layout of the type; integers big-endian, strings UTF-8 without terminator.
// Builders and readers only: no state, any thread.

enum UTCMType : uint8_t {
  UTCMType_Hello = 1,
  UTCMType_SetupChannel = 2,
  UTCMType_CloseChannel = 3,
  UTCMType_CompressionRequest = 4,
  UTCMType_CompressionResponse = 5,
  UTCMType_SetupEncryptedChannel = 6,
  UTCMType_OTRNegotiation = 10,
  UTCMType_EncryptControlChannel = 11,
  UTCMType_SuspendOTRNegotiation = 12,
};

using UTunControlBytes = std::vector<uint8_t>;
using UTunControlUUID = std::array<uint8_t, 16>;

// ---- Hello (type 1) ----

// The version this end announces.
inline constexpr const char* kUTunControlChannelVersion = "4";
inline constexpr uint64_t kUTunHelloCapabilityFlags = 255;
inline constexpr uint64_t kUTunCapabilityChecksums = 0x80;
inline constexpr uint16_t kUTunHelloServiceMinCompatibilityVersion = 3;

// What one Hello carries. A string of length 0 is none; a number or field missing from the Hello
// is 0 or none. capabilityFlags and serviceMinCompatibilityVersion are set whenever their field
// came, even with a wrong length (then 0, or the value of an earlier field of the same type).
struct UTunHello {
  std::optional<std::string> controlChannelVersion;
  std::optional<std::string> productName;
  std::optional<std::string> productVersion;
  std::optional<std::string> productBuildVersion;
  std::optional<std::string> model;
  uint32_t pairingProtocolVersion = 0;
  uint32_t minCompatibilityVersion = 0;
  uint32_t maxCompatibilityVersion = 0;
  std::optional<UTunControlUUID> instanceID;
  std::optional<uint64_t> capabilityFlags;
  std::optional<uint16_t> serviceMinCompatibilityVersion;
  std::optional<std::string> deviceUniqueID;  // upper-case UUID text
};

// The Hello this end sends: the five strings, the protocol version, then the typed fields in the
// order 0, 1, 2, 5, 3, 4. A deviceUniqueID that is not UUID text is left out.
UTunControlBytes UTunBuildHello(const UTunHello& hello);

struct UTunHelloReadResult {
  UTunHello hello;
  // The name of the first string that is not UTF-8 ("controlChannelVersion", "productName", ...):
  // the Hello is refused. Empty when all decoded.
  std::string undecodableField;
};
// Reads a whole Hello, type byte included. A string whose length runs past the end makes it and
// everything after it absent.
UTunHelloReadResult UTunReadHello(std::span<const uint8_t> message);

// The typed-field readers: the big-endian value when the length is exactly 2, 4 or 8; otherwise
// logged and `out` left as it was.
void getUint16FromBytes(uint8_t fieldType, const uint8_t* value, uint16_t length, uint16_t* out);
void getUint32FromBytes(uint8_t fieldType, const uint8_t* value, uint16_t length, uint32_t* out);
void getUint64FromBytes(uint8_t fieldType, const uint8_t* value, uint16_t length, uint64_t* out);

// ---- EncryptControlChannel (type 11) ----

inline constexpr uint8_t kUTunEncryptFlagSenderPaired = 0x01;
inline constexpr uint8_t kUTunEncryptFlagReceiverKnownPaired = 0x02;
// {11, 1} or, when the peer is known to be paired, {11, 3}.
UTunControlBytes createEncryptControlChannelMessage(bool peerIsPaired);

// ---- OTR negotiation (types 10 and 12) ----

inline constexpr uint8_t kUTunOTRVersion = 1;

struct UTunOTRNegotiation {
  std::optional<std::string> token;
  uint32_t negotiationCount = 0;
  UTunControlBytes negotiationData;
};
// None without a token, or when token or data is longer than 65535 bytes; empty data is built
// (the last packet of a negotiation carries none).
std::optional<UTunControlBytes> UTunBuildOTRNegotiation(const std::string& token, uint32_t negotiationCount,
                                                        std::span<const uint8_t> negotiationData);
// None (logged) for a wrong version, an undecodable token or a message that ends inside a field.
std::optional<UTunOTRNegotiation> UTunReadOTRNegotiation(std::span<const uint8_t> message);

std::optional<UTunControlBytes> UTunBuildSuspendOTRNegotiation(const std::string& token);
struct UTunSuspendOTRNegotiation {
  std::optional<std::string> token;  // none for length 0 or a length past the end
};
std::optional<UTunSuspendOTRNegotiation> UTunReadSuspendOTRNegotiation(std::span<const uint8_t> message);

// ---- Compression request and response (types 4 and 5) ----

struct UTunCompressionMessage {
  std::string localConnectionGUID;   // the sender's
  std::string remoteConnectionGUID;  // the sender's
  std::string account;
  std::string service;
  std::string streamName;
  uint16_t requestCount = 0;
  // Request only.
  uint16_t cid = 0;
  uint32_t startSequence = 0;
  uint32_t startAcknowledgement = 0;
};
// None when a string is longer than 65535 bytes.
std::optional<UTunControlBytes> UTunBuildCompressionRequest(const UTunCompressionMessage& request);
std::optional<UTunControlBytes> UTunBuildCompressionResponse(const UTunCompressionMessage& response);

enum class UTunCompressionReadError { none, headerTooShort, sizeMismatch, undecodableString };
struct UTunCompressionReadResult {
  UTunCompressionReadError error = UTunCompressionReadError::none;
  UTunCompressionMessage message;
  size_t expectedSize = 0;     // for sizeMismatch
  std::string undecodableName;  // for undecodableString
};
UTunCompressionReadResult UTunReadCompressionRequest(std::span<const uint8_t> message);
UTunCompressionReadResult UTunReadCompressionResponse(std::span<const uint8_t> message);

// True when the bytes are well-formed UTF-8.
bool UTunIsValidUTF8(std::span<const uint8_t> bytes);
