#include "platform/control/ControlFrameDecoder.h"

#include "platform/control/ControlProtocol.h"

namespace platform {

void ControlFrameDecoder::append(std::span<const uint8_t> bytes) {
  if (malformed_) return;
  if (consumed_ > 0 && consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

ControlFrameDecoder::Status ControlFrameDecoder::next(hvx::Data& body, std::string* error) {
  if (malformed_) {
    if (error) *error = reason_;
    return Status::malformed;
  }
  const size_t available = buffer_.size() - consumed_;
  if (available < ControlProtocol::kHeaderBytes) return Status::needMore;
  const uint8_t* header = buffer_.data() + consumed_;
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                          uint32_t{header[3]};
  if (length == 0 || length > ControlProtocol::kMaxFrameBodyBytes) {
    malformed_ = true;
    reason_ = "frame length " + std::to_string(length) + " out of range";
    buffer_.clear();
    consumed_ = 0;
    if (error) *error = reason_;
    return Status::malformed;
  }
  if (available - ControlProtocol::kHeaderBytes < length) return Status::needMore;
  const auto start = buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_ + ControlProtocol::kHeaderBytes);
  body.assign(start, start + length);
  consumed_ += ControlProtocol::kHeaderBytes + length;
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  return Status::frame;
}

}  // namespace platform
