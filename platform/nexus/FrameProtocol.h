#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace platform {

class FrameChannel;
struct FrameProtocolRecord;

// What a protocol tells the channel it is attached to about itself. The channel only keeps the
// pointer; the bytes are the protocol's.
struct FrameProtocolIdentifier {
  uint8_t bytes[40] = {};
};

// The operations a channel calls on the protocol attached to it, on the channel's delivery
// queue, never with the channel's lock held. An entry left null is not called.
struct FrameProtocolCallbacks {
  // Frames came in (called again only once more arrive; frames left unread stay queued).
  void (*inputAvailable)(FrameProtocolRecord* protocol, FrameChannel* channel) = nullptr;
  // Output frames are free again after getOutputFrames gave none.
  void (*outputAvailable)(FrameProtocolRecord* protocol, FrameChannel* channel) = nullptr;
  // The other end of the channel is gone (once).
  void (*disconnected)(FrameProtocolRecord* protocol, FrameChannel* channel) = nullptr;
};

// The record a protocol attaches to a channel's protocol handler: 64 bytes on a 64-bit host, in
// this order. The protocol fills the identifier, callbacks, handle and flow identifier and keeps
// the record alive while it is attached; the channel fills the output handler when it attaches
// the record.
struct FrameProtocolRecord {
  const FrameProtocolIdentifier* identifier = nullptr;
  const FrameProtocolCallbacks* callbacks = nullptr;
  FrameChannel* outputHandler = nullptr;
  void* handle = nullptr;
  uint8_t flowID[16] = {};
  FrameChannel* defaultInputHandler = nullptr;
  void* outputHandlerContext = nullptr;
};
static_assert(sizeof(void*) != 8 || sizeof(FrameProtocolRecord) == 64, "the protocol record is 64 bytes");

// One frame. An output frame comes empty: all of its space is unclaimed, and the writer sets how
// many of the first bytes are its content. An input frame comes with the bytes that arrived as
// its unclaimed bytes. A frame is finalised once, as succeeded or failed.
class Frame {
 public:
  Frame() = default;
  Frame(std::vector<uint8_t> buffer, uint32_t unclaimed, bool isOutput)
      : buffer_(std::move(buffer)), unclaimed_(unclaimed), isOutput_(isOutput) {}

  std::span<uint8_t> unclaimedBytes() { return {buffer_.data(), unclaimed_}; }
  uint32_t unclaimedLength() const { return unclaimed_; }
  // An output frame's content: its first `length` bytes. False (nothing changes) for an input
  // frame or a length above its space.
  bool setContentLength(uint32_t length) {
    if (!isOutput_ || length > unclaimed_) return false;
    contentLength_ = length;
    return true;
  }
  uint32_t contentLength() const { return contentLength_; }
  std::span<const uint8_t> content() const { return {buffer_.data(), contentLength_}; }

  void finalize(bool success) {
    if (finalized_) return;
    finalized_ = true;
    succeeded_ = success;
  }
  bool isFinalized() const { return finalized_; }
  bool succeeded() const { return succeeded_; }
  bool isOutput() const { return isOutput_; }

 private:
  std::vector<uint8_t> buffer_;
  uint32_t unclaimed_ = 0;
  uint32_t contentLength_ = 0;
  bool isOutput_ = false;
  bool finalized_ = false;
  bool succeeded_ = false;
};

using FrameBatch = std::vector<Frame>;

}  // namespace platform
