/*
 * Turns dictionaries into length-prefixed frames and cuts a received byte stream back into bodies.
 * The reader's owner appends bytes as they arrive, then calls next until it stops returning a
 * frame, and decodes each body separately. Taken bytes stay in the buffer behind an offset until a
 * later append drops them. A refusal is final for that reader.
 */
#include "platform/framing/LengthPrefixedFrames.h"

#include "platform/base/ByteReader.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/plist/PlistDictionaryDecoder.h"

namespace platform {

std::optional<hvx::Data> encodeLengthPrefixedFrame(const hvx::ValueDictionary& body, const LengthPrefixedFormat& format,
                                                   std::string* error) {
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(body), format.limits);
  if (!encoded) {
    if (error) *error = encoded.error;
    return std::nullopt;
  }
  const hvx::Data& bytes = *encoded.bytes;
  // A body of exactly the maximum passes, matching the bound the reader applies.
  if (bytes.size() > format.maxBodyLength) {
    if (error) *error = "a frame body of " + std::to_string(bytes.size()) + " bytes is above the limit";
    return std::nullopt;
  }
  hvx::Data frame;
  frame.reserve(LengthPrefixedFormat::kHeaderLength + bytes.size());
  hvx::appendBigEndian(frame, bytes.size(), LengthPrefixedFormat::kHeaderLength);
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  return frame;
}

std::optional<hvx::ValueDictionary> decodeLengthPrefixedBody(std::span<const uint8_t> body,
                                                             const LengthPrefixedFormat& format, std::string* error) {
  hvx::PlistDictionaryResult decoded = hvx::decodeBinaryPlistDictionary(body, format.limits);
  if (!decoded) {
    if (error) *error = decoded.error;
    return std::nullopt;
  }
  return std::move(decoded.dictionary);
}

void LengthPrefixedFrameReader::append(std::span<const uint8_t> bytes) {
  if (malformed_) return;
  // Everything held has been taken, so the buffer can be emptied without moving any bytes. This,
  // like the erase below, ends the life of a body handed out earlier.
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  } else if (consumed_ > maxBodyLength_) {
    // Taken frames are dropped once they outweigh one frame, so the buffer stays bounded.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

LengthPrefixedFrameReader::Status LengthPrefixedFrameReader::refuse(std::string reason, std::string* error) {
  // Only the first refusal stores its reason. It also frees the buffer, so a body span from next
  // must not be used after this.
  if (!malformed_) {
    malformed_ = true;
    reason_ = std::move(reason);
    buffer_.clear();
    buffer_.shrink_to_fit();
    consumed_ = 0;
  }
  if (error) *error = reason_;
  return Status::malformed;
}

LengthPrefixedFrameReader::Status LengthPrefixedFrameReader::next(std::span<const uint8_t>& body, std::string* error) {
  if (malformed_) return refuse(reason_, error);
  hvx::ByteReader reader(std::span<const uint8_t>(buffer_).subspan(consumed_));
  const std::optional<uint32_t> length = reader.readU32BigEndian();
  // Nothing is consumed when the header is incomplete, so the next call reads it again from its
  // first byte.
  if (!length) return Status::needMore;
  if (*length == 0 || *length > maxBodyLength_) {
    return refuse("frame length " + std::to_string(*length) + " out of range", error);
  }
  const std::optional<std::span<const uint8_t>> bytes = reader.read(*length);
  // The header isn't consumed here either: with a length of 5 and 7 bytes held, only 3 body bytes
  // are in, and the frame is retried whole later.
  if (!bytes) return Status::needMore;
  body = *bytes;
  // Moves past header and body, 9 bytes for a body of 5. The bytes themselves stay, which keeps
  // `body` readable.
  consumed_ += LengthPrefixedFormat::kHeaderLength + *length;
  return Status::frame;
}

}  // namespace platform
