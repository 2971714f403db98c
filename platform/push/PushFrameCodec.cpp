#include "platform/push/PushFrameCodec.h"

#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/push/PushFrameLimits.h"

namespace platform {
namespace {

hvx::PlistLimits frameLimits() {
  hvx::PlistLimits limits;
  limits.maxExpandedValues = PushFrameLimits::kMaxExpandedValues;
  limits.maxExpandedBytes = PushFrameLimits::kMaxExpandedBytes;
  return limits;
}

uint32_t readLength(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

}  // namespace

std::optional<hvx::Data> encodePushFrame(const hvx::ValueDictionary& body, std::string* error) {
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(body), frameLimits());
  if (!encoded) {
    if (error) *error = encoded.error;
    return std::nullopt;
  }
  const hvx::Data& bytes = *encoded.bytes;
  if (bytes.size() > PushFrameLimits::kMaxBodyLength) {
    if (error) *error = "a frame body of " + std::to_string(bytes.size()) + " bytes is above the limit";
    return std::nullopt;
  }
  const auto length = static_cast<uint32_t>(bytes.size());
  hvx::Data frame;
  frame.reserve(PushFrameLimits::kHeaderLength + bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(length >> shift));
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  return frame;
}

void PushFrameReader::append(std::span<const uint8_t> bytes) {
  if (malformed_) return;
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  } else if (consumed_ > PushFrameLimits::kMaxBodyLength) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

PushFrameReader::Status PushFrameReader::refuse(std::string reason, std::string* error) {
  malformed_ = true;
  reason_ = std::move(reason);
  buffer_.clear();
  buffer_.shrink_to_fit();
  consumed_ = 0;
  if (error) *error = reason_;
  return Status::malformed;
}

PushFrameReader::Status PushFrameReader::next(hvx::ValueDictionary& frame, std::string* error) {
  if (malformed_) {
    if (error) *error = reason_;
    return Status::malformed;
  }
  const size_t available = bufferedBytes();
  if (available < PushFrameLimits::kHeaderLength) return Status::needMore;
  const uint32_t length = readLength(buffer_.data() + consumed_);
  if (length == 0 || length > PushFrameLimits::kMaxBodyLength) {
    return refuse("frame length " + std::to_string(length) + " out of range", error);
  }
  if (available - PushFrameLimits::kHeaderLength < length) return Status::needMore;
  std::span<const uint8_t> body(buffer_.data() + consumed_ + PushFrameLimits::kHeaderLength, length);
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(body, frameLimits());
  if (!decoded) return refuse("the frame body is not a property list: " + decoded.error, error);
  const hvx::ValueDictionary* dictionary = decoded.value->dictionaryValue();
  if (!dictionary) {
    return refuse(std::string("the frame body is a ") + hvx::Value::kindName(decoded.value->kind()) +
                      ", not a dictionary",
                  error);
  }
  frame = *dictionary;
  consumed_ += PushFrameLimits::kHeaderLength + length;
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  return Status::frame;
}

}  // namespace platform
