#include "platform/control/ControlFrameDecoder.h"

#include "platform/control/ControlFrame.h"

namespace platform {

ControlFrameDecoder::ControlFrameDecoder() : frames_(controlFrameFormat().maxBodyLength) {}

void ControlFrameDecoder::append(std::span<const uint8_t> bytes) { frames_.append(bytes); }

ControlFrameDecoder::Status ControlFrameDecoder::next(hvx::Data& body, std::string* error) {
  std::span<const uint8_t> bytes;
  switch (frames_.next(bytes, error)) {
    case LengthPrefixedFrameReader::Status::needMore:
      return Status::needMore;
    case LengthPrefixedFrameReader::Status::malformed:
      return Status::malformed;
    case LengthPrefixedFrameReader::Status::frame:
      break;
  }
  body.assign(bytes.begin(), bytes.end());
  return Status::frame;
}

}  // namespace platform
