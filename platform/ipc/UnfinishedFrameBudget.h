#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace platform {

// The bytes the process holds for frames that have begun to arrive and are not complete yet,
// over every connection: a peer that starts frames and never finishes them cannot make the
// process hold more than the cap. Each frame decoder holds one Reservation and grows it before
// it lets a body buffer grow; a growth that would pass the cap is refused (the decoder then
// fails and its connection closes). Any thread.
class UnfinishedFrameBudget {
 public:
  static constexpr size_t kDefaultCapBytes = size_t{32} << 20;

  // What one decoder holds. Moving it moves the bytes; destroying it gives them back.
  class Reservation {
   public:
    Reservation() = default;
    explicit Reservation(UnfinishedFrameBudget* budget) : budget_(budget) {}
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation() { release(); }

    // Holds `bytes` from now on. Success: true. Failure: false when a growth would take the
    // budget past its cap; the bytes held stay as they were. Shrinking always succeeds.
    bool resize(size_t bytes);
    void release() { resize(0); }
    size_t bytes() const { return bytes_; }
    // The cap of the budget it takes from (0: none).
    size_t capBytes() const { return budget_ ? budget_->capBytes() : 0; }

   private:
    UnfinishedFrameBudget* budget_ = nullptr;  // none: holds nothing, every growth succeeds
    size_t bytes_ = 0;
  };

  // The process's budget (kDefaultCapBytes), never destroyed.
  static UnfinishedFrameBudget& shared();

  explicit UnfinishedFrameBudget(size_t capBytes) : capBytes_(capBytes) {}
  UnfinishedFrameBudget(const UnfinishedFrameBudget&) = delete;
  UnfinishedFrameBudget& operator=(const UnfinishedFrameBudget&) = delete;

  size_t capBytes() const { return capBytes_; }
  // The bytes held now, and by how many unfinished frames.
  size_t bufferedBytes() const;
  size_t unfinishedFrames() const;

  // One line for the state dump: "<frames> unfinished IPC frames hold <bytes> bytes (cap <cap>)".
  std::string description() const;

 private:
  // Changes a holder's bytes from `from` to `to`; false (nothing changed) past the cap.
  bool change(size_t from, size_t to);

  const size_t capBytes_;
  mutable std::mutex mutex_;
  size_t buffered_ = 0;
  size_t holders_ = 0;
};

}  // namespace platform
