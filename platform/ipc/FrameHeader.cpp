#include "platform/ipc/FrameHeader.h"

#include "platform/ipc/IpcLimits.h"

namespace platform {

namespace {

void appendBigEndian(hvx::Data& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint64_t readBigEndian(std::span<const uint8_t> bytes, size_t offset, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[offset + i];
  return value;
}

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
  return "unknown";
}

void FrameHeader::appendTo(hvx::Data& out) const {
  appendBigEndian(out, bodyLength, 4);
  appendBigEndian(out, static_cast<uint32_t>(kind), 4);
  appendBigEndian(out, messageId, 8);
  appendBigEndian(out, replyTo, 8);
}

std::optional<FrameHeader> FrameHeader::parse(std::span<const uint8_t> bytes, std::string* error) {
  if (bytes.size() != IpcLimits::kHeaderLength) {
    fail(error, "frame header is not 24 bytes");
    return std::nullopt;
  }
  FrameHeader header;
  header.bodyLength = static_cast<uint32_t>(readBigEndian(bytes, 0, 4));
  const uint64_t kind = readBigEndian(bytes, 4, 4);
  header.messageId = readBigEndian(bytes, 8, 8);
  header.replyTo = readBigEndian(bytes, 16, 8);
  if (header.bodyLength > IpcLimits::kMaxBodyLength) {
    fail(error, "frame body longer than 8 MiB");
    return std::nullopt;
  }
  if (header.bodyLength == 0) {
    fail(error, "frame without a body");
    return std::nullopt;
  }
  if (kind < 1 || kind > 3) {
    fail(error, "unknown frame kind");
    return std::nullopt;
  }
  header.kind = static_cast<FrameKind>(kind);
  if (header.messageId == 0) {
    fail(error, "frame with message id 0");
    return std::nullopt;
  }
  if ((header.kind == FrameKind::reply) != (header.replyTo != 0)) {
    fail(error, header.kind == FrameKind::reply ? "reply that names no message" : "non-reply that names a message");
    return std::nullopt;
  }
  return header;
}

}  // namespace platform
