/*
 * Turns a byte stream into messages by alternating two states: filling the fixed header, then
 * filling a body of the length that header gave. The caller gets space from nextReadBuffer(),
 * writes into it and reports the amount to commit(), which parses a full header or passes a full
 * body to finishBody(). Errors found on the way go through fail(), which latches failed_ so that
 * later reads are refused. feed() drives the same pair from bytes in memory.
 */
#include "platform/ipc/FrameDecoder.h"

#include <algorithm>
#include <cstring>

#include "platform/ipc/DescriptorReferences.h"
#include "platform/ipc/IpcLimits.h"
#include "platform/plist/BinaryPlistReader.h"

namespace platform {

// commit() calls this again to learn the size it offered. Until bodyFill_ moves, the second call
// finds capacity and size already sufficient, so the bytes just written stay where they are.
std::span<uint8_t> FrameDecoder::nextReadBuffer() {
  if (failed_) return {};
  if (!inBody_) return std::span<uint8_t>(header_ + headerFill_, sizeof header_ - headerFill_);
  const size_t remaining = current_.bodyLength - bodyFill_;
  const size_t chunk = std::min(remaining, IpcLimits::kReadChunk);
  const size_t needed = bodyFill_ + chunk;
  if (body_.capacity() < needed) {
    // With a capacity of 100, 150 bytes needed and a body of 180, max(150, 200) is cut to 180. The
    // reservation is resized before the vector, so a refused growth allocates nothing.
    const size_t grown = std::min<size_t>(current_.bodyLength, std::max(needed, body_.capacity() * 2));
    std::string refusal;
    if (!reservation_.resize(grown, current_.bodyLength, &refusal)) {
      fail(std::move(refusal));
      return {};
    }
    body_.reserve(grown);
  }
  if (body_.size() < needed) body_.resize(needed);
  return std::span<uint8_t>(body_.data() + bodyFill_, chunk);
}

FrameDecoder::Result FrameDecoder::fail(std::string reason) {
  failed_ = true;
  // Only the first reason is kept; a later call returns its own text in the result without
  // replacing this one.
  if (failureReason_.empty()) failureReason_ = reason;
  descriptors_.clear();
  body_ = hvx::Data();
  reservation_.release();
  Result result;
  result.status = Result::Status::error;
  result.error = std::move(reason);
  return result;
}

void FrameDecoder::abandon() {
  if (!failed_) fail("abandoned");
}

FrameDecoder::Result FrameDecoder::commit(size_t count, std::vector<hvx::UniqueFd> descriptors) {
  if (failed_) return fail("decoder already failed");
  if (count == 0 || count > nextReadBuffer().size()) return fail("read outside the frame");
  if (!descriptors.empty()) {
    // Must run before headerFill_ advances below, while atFrameBoundary() still describes the
    // state before this read.
    if (!atFrameBoundary()) return fail("descriptors not sent with the first byte of a frame");
    if (descriptors.size() > IpcLimits::kMaxDescriptorsPerFrame) return fail("more than 8 descriptors in one frame");
    descriptors_ = std::move(descriptors);
  }
  if (!inBody_) {
    headerFill_ += count;
    if (headerFill_ < sizeof header_) return {};
    std::string error;
    std::optional<FrameHeader> header = FrameHeader::parse(header_, &error);
    if (!header) return fail(error);
    current_ = *header;
    inBody_ = true;
    bodyFill_ = 0;
    body_.clear();
    return {};
  }
  bodyFill_ += count;
  // parse() refuses a zero body length, so in the body state there is room to read until this test
  // passes.
  if (bodyFill_ < current_.bodyLength) return {};
  return finishBody();
}

FrameDecoder::Result FrameDecoder::finishBody() {
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(body_.data(), bodyFill_));
  if (!decoded) return fail("body is not a property list: " + decoded.error);
  if (!decoded.value->dictionaryValue()) return fail("body is not a dictionary");
  std::string error;
  // The descriptors are still owned by the decoder here, so a refusal closes them through fail().
  // They move to the message only after this check, in arrival order, because uids are positions
  // in that order.
  if (!checkDescriptorReferences(*decoded.value, descriptors_.size(), &error)) return fail(error);

  IpcMessage message(*decoded.value->dictionaryValue(), current_.kind);
  message.setMessageId(current_.messageId);
  message.setReplyTo(current_.replyTo);
  for (hvx::UniqueFd& fd : descriptors_) message.addDescriptor(std::move(fd));
  descriptors_.clear();

  // Back to the header state: atFrameBoundary() is true again and the next byte starts a new
  // frame.
  headerFill_ = 0;
  inBody_ = false;
  bodyFill_ = 0;
  body_ = hvx::Data();  // a large body's buffer is not kept for the next frame
  reservation_.release();
  Result result;
  result.status = Result::Status::frame;
  result.message = std::move(message);
  return result;
}

FrameDecoder::Result FrameDecoder::feed(std::span<const uint8_t> bytes, std::vector<hvx::UniqueFd> descriptors,
                                        size_t* used) {
  size_t offset = 0;
  Result result;
  while (offset < bytes.size()) {
    std::span<uint8_t> target = nextReadBuffer();
    if (target.empty()) {
      result = fail(failureReason_.empty() ? std::string("decoder already failed") : failureReason_);
      break;
    }
    const size_t count = std::min(target.size(), bytes.size() - offset);
    std::memcpy(target.data(), bytes.data() + offset, count);
    offset += count;
    result = commit(count, std::move(descriptors));
    // Only the first commit carries the descriptors; clearing the moved-from vector makes later
    // rounds pass none.
    descriptors.clear();
    if (result.status != Result::Status::needMore) break;
  }
  if (!descriptors.empty() && result.status == Result::Status::needMore) {
    // Descriptors with no byte to carry them.
    result = fail("descriptors without data");
  }
  // Includes the bytes of a commit that failed, since offset advances before commit() runs.
  if (used) *used = offset;
  return result;
}

}  // namespace platform
