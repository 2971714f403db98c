#include "platform/ipc/UnfinishedFrameBudget.h"

#include <string>
#include <utility>

namespace platform {

UnfinishedFrameBudget& UnfinishedFrameBudget::shared() {
  static UnfinishedFrameBudget* const budget = new UnfinishedFrameBudget(kDefaultCapBytes);
  return *budget;
}

UnfinishedFrameBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

UnfinishedFrameBudget::Reservation& UnfinishedFrameBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool UnfinishedFrameBudget::Reservation::resize(size_t bytes) {
  if (bytes == bytes_) return true;
  if (budget_ && !budget_->change(bytes_, bytes)) return false;
  bytes_ = bytes;
  return true;
}

bool UnfinishedFrameBudget::change(size_t from, size_t to) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (to > from && buffered_ - from + to > capBytes_) return false;
  buffered_ = buffered_ - from + to;
  if (from == 0) ++holders_;
  if (to == 0) --holders_;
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

std::string UnfinishedFrameBudget::description() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::to_string(holders_) + " unfinished IPC frames hold " + std::to_string(buffered_) + " bytes (cap " +
         std::to_string(capBytes_) + ")";
}

}  // namespace platform
