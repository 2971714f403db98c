/*
 * Counts the bytes held by frames still arriving and refuses growth past one cap for all frames
 * and a lower one for large frames. A Reservation remembers its own share, and resize() passes the
 * old and new share to change(), which swaps them in the shared totals under one mutex. The totals
 * stay right because a Reservation updates its share only after change() has accepted it.
 */
#include "platform/ipc/UnfinishedFrameBudget.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/ipc/IpcLimits.h"

namespace platform {

UnfinishedFrameBudget& UnfinishedFrameBudget::shared() {
  static UnfinishedFrameBudget* const budget = new UnfinishedFrameBudget(
      IpcLimits::kUnfinishedFramesCapBytes, IpcLimits::kSmallFrameRoomBytes, IpcLimits::kLargeFrameBodyLength);
  return *budget;
}

// A room larger than the cap is cut to the cap, so largeFramesCapBytes() cannot wrap below zero:
// cap 100 with room 150 leaves large frames 0.
UnfinishedFrameBudget::UnfinishedFrameBudget(size_t capBytes, size_t smallFrameRoomBytes, size_t largeFrameBodyLength)
    : capBytes_(capBytes),
      smallFrameRoomBytes_(std::min(smallFrameRoomBytes, capBytes)),
      largeFrameBodyLength_(largeFrameBodyLength) {}

UnfinishedFrameBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      large_(std::exchange(other.large_, false)) {}

UnfinishedFrameBudget::Reservation& UnfinishedFrameBudget::Reservation::operator=(Reservation&& other) noexcept {
  // Without this test a move onto itself would release the bytes it should keep.
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    large_ = std::exchange(other.large_, false);
  }
  return *this;
}

bool UnfinishedFrameBudget::Reservation::resize(size_t bytes, size_t frameBodyLength, std::string* reason) {
  // Zero bytes never count as large, so release() clears the flag along with the bytes.
  const bool large = bytes > 0 && budget_ && budget_->isLarge(frameBodyLength);
  if (bytes == bytes_ && large == large_) return true;
  if (budget_ && !budget_->change(bytes_, large_, bytes, large, reason)) return false;
  bytes_ = bytes;
  large_ = large;
  return true;
}

bool UnfinishedFrameBudget::change(size_t from, bool fromLarge, size_t to, bool toLarge, std::string* reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t buffered = buffered_ - from + to;
  // With cap 100 and room 30, a lone large frame growing from 60 to 80 passes the first check but
  // fails the second, since 80 is over 70.
  const size_t largeBuffered = largeBuffered_ - (fromLarge ? from : 0) + (toLarge ? to : 0);
  if (buffered > buffered_ && buffered > capBytes_) {
    if (reason) *reason = "unfinished frames would hold more than their cap of " + std::to_string(capBytes_) + " bytes";
    return false;
  }
  if (largeBuffered > largeBuffered_ && largeBuffered > largeFramesCapBytes()) {
    if (reason) {
      *reason = "unfinished large frames would hold more than their cap of " + std::to_string(largeFramesCapBytes()) +
                " bytes";
    }
    return false;
  }
  buffered_ = buffered;
  largeBuffered_ = largeBuffered;
  // A frame is counted while its share is above zero; growing from 10 to 20 changes nothing here.
  if (from == 0 && to > 0) ++holders_;
  if (from > 0 && to == 0) --holders_;
  return true;
}

size_t UnfinishedFrameBudget::bufferedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffered_;
}

size_t UnfinishedFrameBudget::unfinishedFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holders_;
}

size_t UnfinishedFrameBudget::largeFrameBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return largeBuffered_;
}

std::string UnfinishedFrameBudget::description() const {
  // One lock covers all the figures, so they agree; largeFramesCapBytes() reads only constants and
  // does not lock again.
  std::lock_guard<std::mutex> lock(mutex_);
  return std::to_string(holders_) + " unfinished IPC frames hold " + std::to_string(buffered_) + " bytes (cap " +
         std::to_string(capBytes_) + "), " + std::to_string(largeBuffered_) + " of them in large frames (cap " +
         std::to_string(largeFramesCapBytes()) + ")";
}

}  // namespace platform
