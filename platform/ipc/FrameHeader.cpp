/*
 * Writes and reads the fixed frame header; appendTo() and parse() must agree on field order and
 * widths. parse() reads the whole header first and then applies the rules one by one, reporting
 * the first that is broken.
 */
#include "platform/ipc/FrameHeader.h"

#include "platform/base/ByteReader.h"
#include "platform/ipc/IpcLimits.h"

namespace platform {

namespace {

bool fail(std::string* error, const char* reason) {
  if (error) *error = reason;
  return false;
}

}  // namespace

const char* frameKindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::message:
      return "message";
    case FrameKind::reply:
      return "reply";
    case FrameKind::event:
      return "event";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

// The widths add up to 4 + 4 + 8 + 8 = 24. A body of 300 bytes makes the frame start with 00 00 01
// 2C.
void FrameHeader::appendTo(hvx::Data& out) const {
  hvx::appendBigEndian(out, bodyLength, 4);
  hvx::appendBigEndian(out, static_cast<uint32_t>(kind), 4);
  hvx::appendBigEndian(out, messageId, 8);
  hvx::appendBigEndian(out, replyTo, 8);
}

std::optional<FrameHeader> FrameHeader::parse(std::span<const uint8_t> bytes, std::string* error) {
  hvx::ByteReader reader(bytes);
  const std::optional<uint32_t> bodyLength = reader.readU32BigEndian();
  const std::optional<uint32_t> kind = reader.readU32BigEndian();
  const std::optional<uint64_t> messageId = reader.readU64BigEndian();
  const std::optional<uint64_t> replyTo = reader.readU64BigEndian();
  // Testing the last field covers the earlier ones: if one of them ran short, fewer than 8 bytes
  // remain for this one. atEnd() refuses input that is too long, such as 25 bytes.
  if (!replyTo || !reader.atEnd()) {
    fail(error, "frame header is not 24 bytes");
    return std::nullopt;
  }
  FrameHeader header;
  header.bodyLength = *bodyLength;
  header.messageId = *messageId;
  header.replyTo = *replyTo;
  if (header.bodyLength > IpcLimits::kMaxBodyLength) {
    fail(error, "frame body longer than 8 MiB");
    return std::nullopt;
  }
  if (header.bodyLength == 0) {
    fail(error, "frame without a body");
    return std::nullopt;
  }
  // Tested on the raw number, so the cast below yields only named kinds.
  if (*kind < 1 || *kind > 3) {
    fail(error, "unknown frame kind");
    return std::nullopt;
  }
  header.kind = static_cast<FrameKind>(*kind);
  if (header.messageId == 0) {
    fail(error, "frame with message id 0");
    return std::nullopt;
  }
  // Both sides must agree. A reply with replyTo 7 gives true and true and passes; an event with
  // replyTo 7 gives false and true and is refused.
  if ((header.kind == FrameKind::reply) != (header.replyTo != 0)) {
    fail(error, header.kind == FrameKind::reply ? "reply that names no message" : "non-reply that names a message");
    return std::nullopt;
  }
  return header;
}

}  // namespace platform
