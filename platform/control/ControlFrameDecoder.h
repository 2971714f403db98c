#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/framing/LengthPrefixedFrames.h"
#include "platform/value/Data.h"

namespace platform {

// Cuts the bytes of a control connection into frame bodies (a LengthPrefixedFrameReader of the
// control format). Holds at most one frame beyond what has been taken, since a length above the
// limit is refused as soon as its header is in.
class ControlFrameDecoder {
 public:
  using Status = LengthPrefixedFrameReader::Status;  // needMore, frame, malformed

  ControlFrameDecoder();

  // Adds bytes read from the connection.
  void append(std::span<const uint8_t> bytes);

  // Success: `frame` with the next body in `body`, or needMore. Failure: malformed with a
  // reason (a length of 0 or above the limit); the decoder stays malformed. Any thread, one at
  // a time.
  Status next(hvx::Data& body, std::string* error = nullptr);

  size_t bufferedBytes() const { return frames_.bufferedBytes(); }

 private:
  LengthPrefixedFrameReader frames_;
};

}  // namespace platform
