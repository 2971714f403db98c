#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/plist/PlistLimits.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace platform {

// Frames of a u32 big-endian body length (1 to a maximum the protocol sets) followed by the
// body, a binary property list whose top value is a dictionary: the control socket's and the
// push service's (docs/formats.md, "Control socket" and "Push service").
struct LengthPrefixedFormat {
  static constexpr size_t kHeaderLength = 4;
  uint32_t maxBodyLength = 0;
  hvx::PlistLimits limits;  // what a body may expand to, both ways
};

// Success: the frame's bytes, header included. Failure: absent with a reason (a value the
// property-list writer refuses, or a body longer than the format's maximum). Any thread.
std::optional<hvx::Data> encodeLengthPrefixedFrame(const hvx::ValueDictionary& body, const LengthPrefixedFormat& format,
                                                   std::string* error = nullptr);

// A body's dictionary. Failure: absent with a reason ("not a property list: ...", or "its top
// value is K, not a dictionary"). Any thread.
std::optional<hvx::ValueDictionary> decodeLengthPrefixedBody(std::span<const uint8_t> body,
                                                             const LengthPrefixedFormat& format,
                                                             std::string* error = nullptr);

// Cuts a byte stream into frame bodies. A length of 0 or above the maximum is refused as soon as
// its four bytes are in, so a peer never makes the reader hold more than one frame's worth of
// bytes it has announced. After a refusal (its own, or the caller's through refuse) the reader
// takes nothing more and keeps the first reason. One thread at a time.
class LengthPrefixedFrameReader {
 public:
  enum class Status { needMore, frame, malformed };

  explicit LengthPrefixedFrameReader(uint32_t maxBodyLength) : maxBodyLength_(maxBodyLength) {}

  // Adds bytes read from the connection (ignored once malformed).
  void append(std::span<const uint8_t> bytes);

  // Success: `frame` with the next body in `body` (valid until the next append or next), or
  // needMore while no whole frame is held. Failure: malformed with the reason in `error`; every
  // later call says the same.
  Status next(std::span<const uint8_t>& body, std::string* error = nullptr);

  // Makes the reader malformed with `reason` (a body its owner could not decode): malformed.
  Status refuse(std::string reason, std::string* error = nullptr);

  // Bytes held that no frame has taken yet: nonzero between calls means half a frame.
  size_t bufferedBytes() const { return buffer_.size() - consumed_; }
  bool malformed() const { return malformed_; }

 private:
  uint32_t maxBodyLength_;
  hvx::Data buffer_;
  size_t consumed_ = 0;
  bool malformed_ = false;
  std::string reason_;
};

}  // namespace platform
