#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/ipc/FrameHeader.h"
#include "platform/ipc/IpcMessage.h"
#include "platform/value/Data.h"

namespace platform {

// Reads frames from a byte stream, one read at a time. Each read goes into nextReadBuffer(),
// which never reaches past the current frame's header or body, so the descriptors that arrive
// with a read belong to the frame being read; they are accepted only with a read that starts
// at the frame's first byte.
//
// Strict and bounded: a bad header or length, descriptors not with the first byte, more than
// 8 descriptors, a body that is not a property-list dictionary, a uid that names no descriptor
// or a descriptor no uid names is an error, after which the decoder takes nothing more. Every
// descriptor it holds is closed when the frame fails or the decoder is destroyed.
// One thread at a time.
class FrameDecoder {
 public:
  struct Result {
    enum class Status { needMore, frame, error };
    Status status = Status::needMore;
    std::optional<IpcMessage> message;  // with Status::frame
    std::string error;                  // with Status::error
  };

  // Where the next read puts its bytes (never empty before an error).
  std::span<uint8_t> nextReadBuffer();

  // Takes the first `count` bytes of nextReadBuffer() (count > 0) and the descriptors read
  // with them. Gives a message when that read completed one.
  Result commit(size_t count, std::vector<hvx::UniqueFd> descriptors);

  // Feeds `bytes` through the same steps (tests and the fuzz target); stops at the first
  // message or error. Sets `used` to the bytes taken.
  Result feed(std::span<const uint8_t> bytes, std::vector<hvx::UniqueFd> descriptors, size_t* used);

  bool failed() const { return failed_; }
  // True while no byte of a frame is held (between frames).
  bool atFrameBoundary() const { return !inBody_ && headerFill_ == 0; }

 private:
  Result fail(std::string reason);
  Result finishBody();

  uint8_t header_[24] = {};
  size_t headerFill_ = 0;
  bool inBody_ = false;
  FrameHeader current_;
  hvx::Data body_;
  size_t bodyFill_ = 0;
  std::vector<hvx::UniqueFd> descriptors_;
  bool failed_ = false;
};

}  // namespace platform
