/*
 * Feeds received bytes to a length-prefixed reader and hands out complete bodies as owned data.
 */
#include "platform/control/ControlFrameDecoder.h"

#include "platform/control/ControlFrame.h"

namespace platform {

ControlFrameDecoder::ControlFrameDecoder() : frames_(controlFrameFormat().maxBodyLength) {}

void ControlFrameDecoder::append(std::span<const uint8_t> bytes) { frames_.append(bytes); }

ControlFrameDecoder::Status ControlFrameDecoder::next(hvx::Data& body, std::string* error) {
  std::span<const uint8_t> bytes;
  const Status status = frames_.next(bytes, error);
  // Copied because a span owns nothing; with any other status, body keeps its old content.
  if (status == Status::frame) body.assign(bytes.begin(), bytes.end());
  return status;
}

}  // namespace platform
