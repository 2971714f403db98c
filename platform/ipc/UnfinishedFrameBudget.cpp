/*
 * Keeps the totals of bytes held by half-received frames behind one mutex and refuses growth past
 * a cap. A Reservation asks kindOf() how a frame of that length counts, then hands its old and new
 * size and kind to change(), which checks both caps before it writes any total. The Reservation
 * records the new size only after change() agrees, so the totals keep matching what the
 * reservations hold.
 */
#include "platform/ipc/UnfinishedFrameBudget.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/ipc/IpcLimits.h"

namespace platform {

UnfinishedFrameBudget& UnfinishedFrameBudget::shared() {
  static UnfinishedFrameBudget* const budget =
      new UnfinishedFrameBudget(IpcLimits::kUnfinishedFramesCapBytes, IpcLimits::kSmallFrameRoomBytes,
                                IpcLimits::kLargeFrameBodyLength, IpcLimits::kFrameShareBytes);
  return *budget;
}

UnfinishedFrameBudget::UnfinishedFrameBudget(size_t capBytes, size_t smallFrameRoomBytes, size_t largeFrameBodyLength,
                                             size_t frameShareBytes)
    : capBytes_(capBytes),
      smallFrameRoomBytes_(std::min(smallFrameRoomBytes, capBytes)),
      largeFrameBodyLength_(largeFrameBodyLength),
      frameShareBytes_(frameShareBytes) {}

// The share is tested first, so a frame within it is never large, even when longer than the
// large-frame length. With share 10, large length 50 and room 30, a body of 10 is shared, 50 is
// small and 51 is large; with no room kept, 51 is small too.
UnfinishedFrameBudget::Kind UnfinishedFrameBudget::kindOf(size_t frameBodyLength) const {
  if (frameBodyLength <= frameShareBytes_) return Kind::shared;
  if (smallFrameRoomBytes_ > 0 && frameBodyLength > largeFrameBodyLength_) return Kind::large;
  return Kind::small;
}

UnfinishedFrameBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      kind_(std::exchange(other.kind_, Kind::shared)) {}

UnfinishedFrameBudget::Reservation& UnfinishedFrameBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // The old bytes go back to the old budget before its pointer is overwritten; otherwise they
    // would stay counted there.
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    kind_ = std::exchange(other.kind_, Kind::shared);
  }
  return *this;
}

bool UnfinishedFrameBudget::Reservation::resize(size_t bytes, size_t frameBodyLength, std::string* reason) {
  // Zero bytes count as shared whatever the length, so release() leaves the same kind as a fresh
  // reservation.
  const Kind kind = bytes > 0 && budget_ ? budget_->kindOf(frameBodyLength) : Kind::shared;
  if (bytes == bytes_ && kind == kind_) return true;
  if (budget_ && !budget_->change(bytes_, kind_, bytes, kind, reason)) return false;
  bytes_ = bytes;
  kind_ = kind;
  return true;
}

bool UnfinishedFrameBudget::change(size_t from, Kind fromKind, size_t to, Kind toKind, std::string* reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto counted = [](Kind kind, size_t bytes) { return kind == Kind::shared ? 0 : bytes; };
  const size_t buffered = buffered_ - counted(fromKind, from) + counted(toKind, to);
  const size_t largeBuffered =
      largeBuffered_ - (fromKind == Kind::large ? from : 0) + (toKind == Kind::large ? to : 0);
  // Only a rise in the total can be refused. With a cap of 100 and 90 counted, a small frame going
  // from 20 to 30 makes exactly 100 and passes; going to 31 is refused.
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
  sharedBuffered_ = sharedBuffered_ - (fromKind == Kind::shared ? from : 0) + (toKind == Kind::shared ? to : 0);
  // Only a step from or to zero bytes changes the number of frames; further growth of a counted
  // frame does not.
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

size_t UnfinishedFrameBudget::sharedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sharedBuffered_;
}

std::string UnfinishedFrameBudget::description() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // largeFramesCapBytes() reads only constants, so it may be called here; bufferedBytes() and the
  // other locking getters would take the mutex a second time.
  return std::to_string(holders_) + " unfinished IPC frames hold " + std::to_string(buffered_) + " bytes (cap " +
         std::to_string(capBytes_) + "), " + std::to_string(largeBuffered_) + " of them in large frames (cap " +
         std::to_string(largeFramesCapBytes()) + "); " + std::to_string(sharedBuffered_) +
         " bytes more in frames within their connection's share of " + std::to_string(frameShareBytes_);
}

}  // namespace platform
