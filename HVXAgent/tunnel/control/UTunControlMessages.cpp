/*
 * Turns control-channel messages into bytes and back: hello, the switch to encryption, OTR
 * negotiation and its suspension, and compression setup. Builders append to a byte vector, type
 * byte first, then big-endian numbers and strings with 16-bit lengths. Readers mostly walk a
 * bounds-checked cursor, while compression messages have their total size proved once and are then
 * read at fixed offsets. Text taken from a message must pass the UTF-8 check before it is copied
 * out. A hello may end early or carry unknown typed fields, but compression messages must match
 * their announced size exactly.
 */
#include "HVXAgent/tunnel/control/UTunControlMessages.h"

#include <cstring>

#include "platform/foundation/HVXByteBuffer.h"
#include "platform/log/QLLog.h"
#include "platform/nexus/NexusUUID.h"

namespace {

constexpr hvx::LogHandle kUTunControlMessagesLog = OSLogHandleForTransportCategory("UTunControlMessages");
// The largest value a 16-bit length prefix can hold; a longer string would have its length cut by
// the casts below and shift everything after it.
constexpr size_t kUTunControlMaxString = 0xffff;

void utunCMPut16(UTunControlBytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void utunCMPut32(UTunControlBytes& out, uint32_t value) {
  // The shift must be signed: the loop ends when it drops from 0 to -8, which an unsigned counter
  // would never do.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void utunCMPutBytes(UTunControlBytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Does no bounds check, so the caller must have proved that count bytes are there. More than 8
// would push the leading bytes out of the result. Bytes 01 02 give (1 << 8) | 2 = 258.
uint64_t utunCMGetBE(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Reads from a message front to back; any read past the end fails and leaves the reader spent.
struct UTunCMReader {
  std::span<const uint8_t> bytes;
  size_t position = 0;
  // position never exceeds the size, so the subtraction cannot wrap, and a huge count cannot
  // overflow as it could in position + count.
  bool has(size_t count) const { return bytes.size() - position >= count; }
  std::optional<uint64_t> number(size_t count) {
    if (!has(count)) return std::nullopt;
    const uint64_t value = utunCMGetBE(bytes.data() + position, count);
    position += count;
    return value;
  }
  // Returns a view into the message, not a copy, so it is valid only as long as the message's
  // bytes are.
  std::optional<std::span<const uint8_t>> take(size_t count) {
    if (!has(count)) return std::nullopt;
    auto part = bytes.subspan(position, count);
    position += count;
    return part;
  }
};

std::string utunCMString(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Accepts just the 8-4-4-4-12 form, in either letter case. The groups have even lengths, so a
// digit pair never straddles a hyphen position and text[i + 1] stays inside the 36 characters. A
// hyphen anywhere else fails as a non-digit. "1F" becomes 1 * 16 + 15 = 31.
std::optional<UTunControlUUID> utunCMParseUUIDText(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  UTunControlUUID uuid{};
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid[out++] = static_cast<uint8_t>(high * 16 + low);
    i += 2;
  }
  return uuid;
}

}  // namespace

// Decodes each sequence to its code point, because the bit patterns alone would let through
// overlong forms and surrogates. E2 82 AC starts with 0x02, becomes 0x82, then 0x20AC, and is
// accepted. Empty input is valid.
bool UTunIsValidUTF8(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t lead = bytes[i];
    size_t extra = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      extra = 1;
      code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2;
      code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    // The continuation bytes must lie inside the input before the loop reads them: a lead byte
    // that needs 2 more passes only with at least 3 bytes left.
    if (bytes.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xc0) != 0x80) return false;
      code = (code << 6) | (bytes[i + k] & 0x3f);
    }
    // The smallest code point that needs 0, 1, 2 or 3 extra bytes. C0 80 decodes to 0, below 0x80,
    // so it is refused as overlong. ASCII has already continued above and does not reach this
    // table.
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// The length is checked before value is touched, so a field of the wrong size is never read past
// its end. Since out is then left alone, callers must set it beforehand.
void getUint16FromBytes(uint8_t fieldType, const uint8_t* value, uint16_t length, uint16_t* out) {
  if (length != 2) {
    QLLog(kUTunControlMessagesLog, "getUint16FromBytes, uint16_t should be 2 bytes, not %u bytes, field: %u",
          unsigned{length}, unsigned{fieldType});
    return;
  }
  *out = static_cast<uint16_t>(utunCMGetBE(value, 2));
}

void getUint32FromBytes(uint8_t fieldType, const uint8_t* value, uint16_t length, uint32_t* out) {
  if (length != 4) {
    QLLog(kUTunControlMessagesLog, "getUint32FromBytes, uint32_t should be 4 bytes, not %u bytes, field: %u",
          unsigned{length}, unsigned{fieldType});
    return;
  }
  *out = static_cast<uint32_t>(utunCMGetBE(value, 4));
}

void getUint64FromBytes(uint8_t fieldType, const uint8_t* value, uint16_t length, uint64_t* out) {
  if (length != 8) {
    QLLog(kUTunControlMessagesLog, "getUint64FromBytes, uint64_t should be 8 bytes, not %u bytes, field: %u",
          unsigned{length}, unsigned{fieldType});
    return;
  }
  *out = utunCMGetBE(value, 8);
}

UTunControlBytes UTunBuildHello(const UTunHello& hello) {
  UTunControlBytes out{UTCMType_Hello};
  // This order is the wire format: the strings carry no tags, so the reader tells them apart by
  // position alone.
  for (const auto* text : {&hello.controlChannelVersion, &hello.productName, &hello.productVersion,
                           &hello.productBuildVersion, &hello.model}) {
    // An absent string and an empty one both go out as length 0, keeping the later strings in
    // their places. An overlong one is cut to 65535 bytes, because this builder has no way to
    // report failure.
    const std::string_view value = *text ? std::string_view(**text).substr(0, kUTunControlMaxString) : "";
    utunCMPut16(out, static_cast<uint16_t>(value.size()));
    utunCMPutBytes(out, value);
  }
  utunCMPut32(out, hello.pairingProtocolVersion);

  // The six payloads take at most 4 + 4 + 16 + 16 + 8 + 2 = 50 bytes, which leaves 78 for the
  // framing of the fields. Adding a field means checking this size again.
  uint8_t fields[128];
  HVXByteBuffer buffer;
  HVXByteBufferInitForWrite(&buffer, fields, sizeof(fields));
  // Lays the low size bytes out big-endian, so size must not exceed 8. Value 3 with size 2 gives
  // 00 03.
  auto writeNumber = [&buffer](uint8_t type, uint64_t value, size_t size) {
    uint8_t bytes[8];
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    HVXByteBufferWriteField(&buffer, type, bytes, size);
  };
  writeNumber(0, hello.minCompatibilityVersion, 4);
  writeNumber(1, hello.maxCompatibilityVersion, 4);
  if (hello.instanceID) HVXByteBufferWriteField(&buffer, 2, hello.instanceID->data(), 16);
  if (hello.deviceUniqueID) {
    if (auto uuid = utunCMParseUUIDText(*hello.deviceUniqueID)) HVXByteBufferWriteField(&buffer, 5, uuid->data(), 16);
  }
  writeNumber(3, hello.capabilityFlags.value_or(kUTunHelloCapabilityFlags), 8);
  writeNumber(4, hello.serviceMinCompatibilityVersion.value_or(kUTunHelloServiceMinCompatibilityVersion), 2);
  // Only the bytes up to the write position are filled; the rest of the array is uninitialized and
  // must not be sent.
  out.insert(out.end(), fields, fields + buffer.position);
  return out;
}

UTunHelloReadResult UTunReadHello(std::span<const uint8_t> message) {
  UTunHelloReadResult result;
  UTunHello& hello = result.hello;
  // Starts after the type byte. An empty message starts at 0 instead, since a position beyond the
  // size would make the subtraction in has() wrap and permit reads past the end.
  UTunCMReader reader{message, message.empty() ? 0 : size_t{1}};
  struct Named {
    std::optional<std::string>* slot;
    const char* name;
  };
  // Must list the strings in the order UTunBuildHello writes them. The names are what the result
  // reports when a string cannot be decoded.
  const Named strings[] = {{&hello.controlChannelVersion, "controlChannelVersion"},
                           {&hello.productName, "productName"},
                           {&hello.productVersion, "productVersion"},
                           {&hello.productBuildVersion, "productBuildVersion"},
                           {&hello.model, "model"}};
  for (const Named& entry : strings) {
    const auto length = reader.number(2);
    if (!length) return result;  // ends inside a length: it and everything after are absent
    // Length 0 leaves the slot without a value, so the reader cannot tell an absent string from an
    // empty one.
    if (*length == 0) continue;
    const auto bytes = reader.take(static_cast<size_t>(*length));
    if (!bytes) {
      return result;
    }
    if (!UTunIsValidUTF8(*bytes)) {
      result.undecodableField = entry.name;
      // The strings decoded before this one stay in the result, so callers must look at
      // undecodableField before using the hello.
      return result;
    }
    *entry.slot = utunCMString(*bytes);
  }
  const auto protocol = reader.number(4);
  // A hello that stops here is still returned with the strings it had; the numbers keep their zero
  // defaults and no typed fields are looked for.
  if (!protocol) return result;
  hello.pairingProtocolVersion = static_cast<uint32_t>(*protocol);
  QLLog(kUTunControlMessagesLog, "Optional field data byte size: %lu",
        static_cast<unsigned long>(message.size() - reader.position));

  HVXByteBuffer buffer;
  HVXByteBufferInitForRead(&buffer, message.data() + reader.position, message.size() - reader.position);
  uint8_t type = 0;
  const uint8_t* value = nullptr;
  uint16_t length = 0;
  // Fields may come in any order, and a later valid field of the same type overwrites an earlier
  // one.
  while (HVXByteBufferReadField(&buffer, &type, &value, &length)) {
    switch (type) {
      case 0:
        getUint32FromBytes(type, value, length, &hello.minCompatibilityVersion);
        break;
      case 1:
        getUint32FromBytes(type, value, length, &hello.maxCompatibilityVersion);
        break;
      case 2:
        // Takes the first 16 bytes and ignores any beyond them; a shorter field leaves the ID as
        // it was.
        if (length >= 16) {
          UTunControlUUID id{};
          std::memcpy(id.data(), value, 16);
          hello.instanceID = id;
          QLLog(kUTunControlMessagesLog, "Instance ID: %s", platform::nexusUUIDString(id));
        }
        break;
      case 3: {
        // Seeded with the earlier value because a wrong length leaves flags untouched. After a
        // valid 255, a 3-byte field of this type keeps 255; without an earlier field the result is
        // 0, but set.
        uint64_t flags = hello.capabilityFlags.value_or(0);
        getUint64FromBytes(type, value, length, &flags);
        hello.capabilityFlags = flags;
        QLLog(kUTunControlMessagesLog, "Capability flags: %llu", static_cast<unsigned long long>(flags));
        break;
      }
      case 4: {
        uint16_t minimum = hello.serviceMinCompatibilityVersion.value_or(0);
        getUint16FromBytes(type, value, length, &minimum);
        hello.serviceMinCompatibilityVersion = minimum;
        QLLog(kUTunControlMessagesLog, "Service minimum compatibility version: %u", unsigned{minimum});
        break;
      }
      case 5:
        if (length >= 16) {
          UTunControlUUID id{};
          std::memcpy(id.data(), value, 16);
          // Kept as text here, although it travels as 16 raw bytes; the builder parses the text
          // back into bytes.
          hello.deviceUniqueID = platform::nexusUUIDString(id);
          QLLog(kUTunControlMessagesLog, "Device uniqueID: %@", *hello.deviceUniqueID);
        }
        break;
      default:
        // An unknown type is skipped rather than refused, so the known fields after it are still
        // read.
        QLLog(kUTunControlMessagesLog, "Unknown field type: %u", unsigned{type});
        break;
    }
  }
  return result;
}

UTunControlBytes createEncryptControlChannelMessage(bool peerIsPaired) {
  // The sender flag is always set; a peer known to be paired adds the second bit, 1 | 2 = 3.
  const uint8_t flags = kUTunEncryptFlagSenderPaired | (peerIsPaired ? kUTunEncryptFlagReceiverKnownPaired : 0);
  UTunControlBytes out{UTCMType_EncryptControlChannel, flags};
  QLLog(kUTunControlMessagesLog, "sending control message: encrypt control channel (%d, %d) %@", 1,
        peerIsPaired ? 1 : 0, std::string(peerIsPaired ? "<0b03>" : "<0b01>"));
  return out;
}

std::optional<UTunControlBytes> UTunBuildOTRNegotiation(const std::string& token, uint32_t negotiationCount,
                                                        std::span<const uint8_t> negotiationData) {
  // Empty data is sent: it tells the peer this side has finished its part of the negotiation.
  if (token.empty()) return std::nullopt;
  // Both lengths are checked before anything is built, so the casts below cannot lose bits.
  if (token.size() > kUTunControlMaxString || negotiationData.size() > kUTunControlMaxString) return std::nullopt;
  UTunControlBytes out{UTCMType_OTRNegotiation, kUTunOTRVersion};
  utunCMPut16(out, static_cast<uint16_t>(token.size()));
  utunCMPutBytes(out, token);
  utunCMPut32(out, negotiationCount);
  utunCMPut16(out, static_cast<uint16_t>(negotiationData.size()));
  out.insert(out.end(), negotiationData.begin(), negotiationData.end());
  return out;
}

std::optional<UTunOTRNegotiation> UTunReadOTRNegotiation(std::span<const uint8_t> message) {
  if (message.size() < 2) {
    QLLog(kUTunControlMessagesLog, "control message: OTRNegotiation cannot decode negotiation data");
    return std::nullopt;
  }
  if (message[1] != kUTunOTRVersion) {
    QLLog(kUTunControlMessagesLog, "got control message: invalid OTR version number: %d.", int{message[1]});
    return std::nullopt;
  }
  // Starts behind the type and version bytes, both known to be present from the size check above.
  UTunCMReader reader{message, 2};
  UTunOTRNegotiation parsed;
  auto fail = [] {
    QLLog(kUTunControlMessagesLog, "control message: OTRNegotiation cannot decode negotiation data");
    return std::optional<UTunOTRNegotiation>();
  };
  const auto tokenLength = reader.number(2);
  if (!tokenLength) return fail();
  // Length 0 is not an error here: the token stays without a value and the rest is still parsed.
  // The builder, by contrast, refuses an empty token.
  if (*tokenLength > 0) {
    const auto token = reader.take(static_cast<size_t>(*tokenLength));
    if (!token) return fail();
    if (!UTunIsValidUTF8(*token)) {
      QLLog(kUTunControlMessagesLog, "control message: OTRNegotiation cannot decode token");
      return std::nullopt;
    }
    parsed.token = utunCMString(*token);
  }
  const auto count = reader.number(4);
  // Each step runs only if the one before it succeeded, so the single test of data covers all
  // three and count can be dereferenced afterwards. Bytes after the data are ignored.
  const auto dataLength = count ? reader.number(2) : std::nullopt;
  const auto data = dataLength ? reader.take(static_cast<size_t>(*dataLength)) : std::nullopt;
  if (!data) return fail();
  parsed.negotiationCount = static_cast<uint32_t>(*count);
  parsed.negotiationData.assign(data->begin(), data->end());
  return parsed;
}

std::optional<UTunControlBytes> UTunBuildSuspendOTRNegotiation(const std::string& token) {
  if (token.empty() || token.size() > kUTunControlMaxString) return std::nullopt;
  UTunControlBytes out{UTCMType_SuspendOTRNegotiation, kUTunOTRVersion};
  utunCMPut16(out, static_cast<uint16_t>(token.size()));
  utunCMPutBytes(out, token);
  return out;
}

// More lenient than UTunReadOTRNegotiation: a missing length or a token cut short still gives a
// result, just without a token. A wrong version or a token that is not UTF-8 gives none.
std::optional<UTunSuspendOTRNegotiation> UTunReadSuspendOTRNegotiation(std::span<const uint8_t> message) {
  if (message.size() < 2 || message[1] != kUTunOTRVersion) {
    QLLog(kUTunControlMessagesLog, "got control message: SuspendOTRNegotiationData, invalid OTR version number: %d.",
          message.size() < 2 ? -1 : int{message[1]});
    return std::nullopt;
  }
  UTunCMReader reader{message, 2};
  UTunSuspendOTRNegotiation parsed;
  const auto tokenLength = reader.number(2);
  if (tokenLength && *tokenLength > 0) {
    if (const auto token = reader.take(static_cast<size_t>(*tokenLength))) {
      if (!UTunIsValidUTF8(*token)) {
        QLLog(kUTunControlMessagesLog, "control message: OTRNegotiation cannot decode token");
        return std::nullopt;
      }
      parsed.token = utunCMString(*token);
    }
  }
  return parsed;
}

namespace {

// Writes all five lengths first, then the numbers, then the strings back to back, so a reader can
// check the whole size before it touches any text.
std::optional<UTunControlBytes> utunCMBuildCompression(uint8_t type, const UTunCompressionMessage& message) {
  const std::string* strings[] = {&message.localConnectionGUID, &message.remoteConnectionGUID, &message.account,
                                  &message.service, &message.streamName};
  for (const auto* text : strings) {
    if (text->size() > kUTunControlMaxString) return std::nullopt;
  }
  UTunControlBytes out{type};
  for (const auto* text : strings) utunCMPut16(out, static_cast<uint16_t>(text->size()));
  utunCMPut16(out, message.requestCount);
  // The header is 1 + 5 * 2 + 2 = 13 bytes, and a request adds 2 + 4 + 4 for 23. The readers pass
  // these same sizes, so a change here must be made there too.
  if (type == UTCMType_CompressionRequest) {
    utunCMPut16(out, message.cid);
    utunCMPut32(out, message.startSequence);
    utunCMPut32(out, message.startAcknowledgement);
  }
  for (const auto* text : strings) utunCMPutBytes(out, *text);
  return out;
}

UTunCompressionReadResult utunCMReadCompression(std::span<const uint8_t> message, size_t headerSize) {
  UTunCompressionReadResult result;
  // 11 bytes are the type and the five lengths, all that the size calculation below needs.
  if (message.size() < 11) {
    result.error = UTunCompressionReadError::headerTooShort;
    return result;
  }
  size_t lengths[5];
  size_t expected = headerSize;
  for (size_t i = 0; i < 5; ++i) {
    lengths[i] = static_cast<size_t>(utunCMGetBE(message.data() + 1 + 2 * i, 2));
    expected += lengths[i];  // at most 23 + 5 * 65535: no overflow
  }
  // This equality is the bounds check for everything below. As expected is at least headerSize, a
  // match proves the fixed numbers are present and the strings fill the rest exactly. Lengths 36,
  // 36, 2, 3 and 4 in a request require 23 + 81 = 104 bytes.
  if (expected != message.size()) {
    result.error = UTunCompressionReadError::sizeMismatch;
    result.expectedSize = expected;
    return result;
  }
  UTunCompressionMessage& parsed = result.message;
  parsed.requestCount = static_cast<uint16_t>(utunCMGetBE(message.data() + 11, 2));
  // The header size doubles as the mark of a request; a response leaves these three at 0.
  if (headerSize == 23) {
    parsed.cid = static_cast<uint16_t>(utunCMGetBE(message.data() + 13, 2));
    parsed.startSequence = static_cast<uint32_t>(utunCMGetBE(message.data() + 15, 4));
    parsed.startAcknowledgement = static_cast<uint32_t>(utunCMGetBE(message.data() + 19, 4));
  }
  struct Slot {
    std::string* text;
    const char* name;
  };
  // Same order as the lengths and as the string list in utunCMBuildCompression; swapping two
  // entries would silently swap their values.
  const Slot slots[] = {{&parsed.localConnectionGUID, "localConnectionGUID"},
                        {&parsed.remoteConnectionGUID, "remoteConnectionGUID"},
                        {&parsed.account, "account"},
                        {&parsed.service, "service"},
                        {&parsed.streamName, "streamName"}};
  size_t offset = headerSize;
  for (size_t i = 0; i < 5; ++i) {
    const auto bytes = message.subspan(offset, lengths[i]);
    if (!UTunIsValidUTF8(bytes)) {
      result.error = UTunCompressionReadError::undecodableString;
      result.undecodableName = slots[i].name;
      // The message is partly filled at this point, so it is usable only when error is none.
      return result;
    }
    *slots[i].text = utunCMString(bytes);
    offset += lengths[i];
  }
  return result;
}

}  // namespace

std::optional<UTunControlBytes> UTunBuildCompressionRequest(const UTunCompressionMessage& request) {
  return utunCMBuildCompression(UTCMType_CompressionRequest, request);
}

std::optional<UTunControlBytes> UTunBuildCompressionResponse(const UTunCompressionMessage& response) {
  return utunCMBuildCompression(UTCMType_CompressionResponse, response);
}

UTunCompressionReadResult UTunReadCompressionRequest(std::span<const uint8_t> message) {
  // The type byte itself is not examined, so the caller must choose between this reader and the
  // response reader by it.
  return utunCMReadCompression(message, 23);
}

UTunCompressionReadResult UTunReadCompressionResponse(std::span<const uint8_t> message) {
  return utunCMReadCompression(message, 13);
}
