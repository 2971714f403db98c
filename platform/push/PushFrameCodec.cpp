/*
 * Ties the general length-prefixed property-list framing to the push service's limits, so that
 * encoding, cutting the stream and decoding bodies share one format.
 */
#include "platform/push/PushFrameCodec.h"

#include "platform/push/PushFrameLimits.h"

namespace platform {

const LengthPrefixedFormat& pushFrameFormat() {
  static const LengthPrefixedFormat format{
      PushFrameLimits::kMaxBodyLength,
      hvx::PlistLimits{PushFrameLimits::kMaxExpandedValues, PushFrameLimits::kMaxExpandedBytes}};
  return format;
}

std::optional<hvx::Data> encodePushFrame(const hvx::ValueDictionary& body, std::string* error) {
  return encodeLengthPrefixedFrame(body, pushFrameFormat(), error);
}

void PushFrameReader::append(std::span<const uint8_t> bytes) { frames_.append(bytes); }

// `frame` is assigned only once a body has decoded; needMore and malformed leave it untouched.
PushFrameReader::Status PushFrameReader::next(hvx::ValueDictionary& frame, std::string* error) {
  std::span<const uint8_t> body;
  const Status status = frames_.next(body, error);
  if (status != Status::frame) return status;
  std::string reason;
  std::optional<hvx::ValueDictionary> dictionary = decodeLengthPrefixedBody(body, pushFrameFormat(), &reason);
  if (!dictionary) {
    // The refusal is recorded in frames_ too: returning malformed alone would let the next call
    // carry on with the following frame.
    frames_.refuse("the frame body: " + reason, error);
    return Status::malformed;
  }
  frame = std::move(*dictionary);
  return Status::frame;
}

}  // namespace platform
