#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/framing/LengthPrefixedFrames.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace platform {

// One push-service frame on the wire: a u32 big-endian body length, then the body, a binary
// property list whose top value is a dictionary (platform/framing, with the limits of
// PushFrameLimits). Both the push server and the daemon's push connection read and write frames
// only through these.

// The push service's frame format.
const LengthPrefixedFormat& pushFrameFormat();

// Success: the frame's bytes, header included. Failure: absent with a reason (a value the
// property-list writer refuses, or a body longer than PushFrameLimits::kMaxBodyLength). Any thread.
std::optional<hvx::Data> encodePushFrame(const hvx::ValueDictionary& body, std::string* error = nullptr);

// Cuts a byte stream into frame bodies and decodes each. A length of 0 or above the limit is
// refused as soon as its four bytes are in, so a peer never makes the reader hold more than one
// frame's worth of bytes it has announced; a body that is not a property-list dictionary
// (within the expansion limits of PushFrameLimits) is refused too. After a refusal the reader
// takes nothing more and keeps the first reason. One thread at a time.
class PushFrameReader {
 public:
  using Status = LengthPrefixedFrameReader::Status;  // needMore, frame, malformed

  // Adds bytes read from the connection (ignored once malformed).
  void append(std::span<const uint8_t> bytes);

  // Success: `frame` with the next dictionary, or needMore while no whole frame is held.
  // Failure: malformed with the reason in `error`; every later call says the same.
  Status next(hvx::ValueDictionary& frame, std::string* error = nullptr);

  // Bytes held that no frame has taken yet: nonzero between calls means half a frame.
  size_t bufferedBytes() const { return frames_.bufferedBytes(); }
  bool malformed() const { return frames_.malformed(); }

 private:
  LengthPrefixedFrameReader frames_{pushFrameFormat().maxBodyLength};
};

}  // namespace platform
