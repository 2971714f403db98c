#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/value/Data.h"

namespace platform {

// What a frame carries: a message (may be answered), the reply to one, or an event.
enum class FrameKind : uint32_t { message = 1, reply = 2, event = 3 };

const char* frameKindName(FrameKind kind);

// The 24 bytes in front of every frame, all big-endian:
//   u32 body length, u32 kind, u64 message id, u64 id of the message replied to.
struct FrameHeader {
  uint32_t bodyLength = 0;
  FrameKind kind = FrameKind::message;
  uint64_t messageId = 0;
  uint64_t replyTo = 0;

  // Appends the 24 header bytes to `out`.
  void appendTo(hvx::Data& out) const;

  // The header in `bytes` (exactly IpcLimits::kHeaderLength of them), or none with a reason:
  // a body longer than the limit or empty, an unknown kind, a zero message id, a reply that
  // names no message or another kind that names one. Pure; any thread.
  static std::optional<FrameHeader> parse(std::span<const uint8_t> bytes, std::string* error);
};

}  // namespace platform
