#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/ipc/FrameHeader.h"
#include "platform/ipc/IpcMessage.h"
#include "platform/ipc/UnfinishedFrameBudget.h"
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
//
// A body's buffer grows as its bytes arrive (doubling, never past the body's length), and each
// growth is first taken from `budget` (as a large frame's when the body is long): a growth the
// budget refuses is an error too. The buffer
// and its share of the budget are given back when the frame is complete or fails.
// One thread at a time.
class FrameDecoder {
 public:
  explicit FrameDecoder(UnfinishedFrameBudget* budget = &UnfinishedFrameBudget::shared())
      : reservation_(budget) {}
  struct Result {
    enum class Status { needMore, frame, error };
    Status status = Status::needMore;
    std::optional<IpcMessage> message;  // with Status::frame
    std::string error;                  // with Status::error
  };

  // Where the next read puts its bytes. Empty after an error, and when the budget refuses the
  // buffer's growth (which is then the error: see failureReason()).
  std::span<uint8_t> nextReadBuffer();

  // Takes the first `count` bytes of nextReadBuffer() (count > 0) and the descriptors read
  // with them. Gives a message when that read completed one.
  Result commit(size_t count, std::vector<hvx::UniqueFd> descriptors);

  // Feeds `bytes` through the same steps (tests and the fuzz target); stops at the first
  // message or error. Sets `used` to the bytes taken.
  Result feed(std::span<const uint8_t> bytes, std::vector<hvx::UniqueFd> descriptors, size_t* used);

  // Drops the frame being read, its descriptors and its share of the budget, and takes nothing
  // more (the connection has ended).
  void abandon();

  bool failed() const { return failed_; }
  // Why the decoder failed (the first error); empty while it has not.
  const std::string& failureReason() const { return failureReason_; }
  // True while no byte of a frame is held (between frames).
  bool atFrameBoundary() const { return !inBody_ && headerFill_ == 0; }
  // The bytes the body buffer of the frame being read holds now (its share of the budget).
  size_t bufferedBytes() const { return reservation_.bytes(); }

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
  UnfinishedFrameBudget::Reservation reservation_;
  bool failed_ = false;
  std::string failureReason_;
};

}  // namespace platform
