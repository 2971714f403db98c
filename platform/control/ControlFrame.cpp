/*
 * Binds the general length-prefixed codec to the control socket's limits, so that encoding, body
 * decoding and the stream decoder share one format.
 */
#include "platform/control/ControlFrame.h"

#include "platform/control/ControlProtocol.h"
#include "platform/framing/LengthPrefixedFrames.h"

namespace platform {

const LengthPrefixedFormat& controlFrameFormat() {
  // Built on the first call; callers get a reference that stays valid until static destruction.
  static const LengthPrefixedFormat format{ControlProtocol::kMaxFrameBodyBytes, hvx::PlistLimits()};
  return format;
}

std::optional<hvx::Data> ControlFrame::encode(const hvx::ValueDictionary& dictionary, std::string* error) {
  return encodeLengthPrefixedFrame(dictionary, controlFrameFormat(), error);
}

std::optional<hvx::ValueDictionary> ControlFrame::decodeBody(std::span<const uint8_t> body, std::string* error) {
  return decodeLengthPrefixedBody(body, controlFrameFormat(), error);
}

}  // namespace platform
