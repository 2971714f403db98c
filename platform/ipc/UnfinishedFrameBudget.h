#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace platform {

// The bytes the process holds for frames that have begun to arrive and are not complete yet,
// over every connection: a peer that starts frames and never finishes them cannot make the
// process hold more than the cap. Each frame decoder holds one Reservation (one frame at a
// time) and grows it before it lets a body buffer grow; a growth that would pass the cap is
// refused (the decoder then fails and its connection closes).
//
// Two rules keep a client's short frame (a set-up) readable whatever the others hold:
//   - each connection's share: a frame whose body is at most `frameShareBytes` long is never
//     refused and takes nothing from the cap (each connection reads one frame at a time, so
//     these hold at most the share times the connections the process has);
//   - room for short frames: large frames (bodies longer than `largeFrameBodyLength`) together
//     may take only the cap less `smallFrameRoomBytes`, so every other frame has that room.
// Any thread.
class UnfinishedFrameBudget {
 public:
  // Where a frame's bytes are counted: within its connection's share, or against the cap as a
  // small or a large frame.
  enum class Kind { shared, small, large };

  // What one decoder holds for the frame it reads. Moving it moves the bytes; destroying it
  // gives them back.
  class Reservation {
   public:
    Reservation() = default;
    explicit Reservation(UnfinishedFrameBudget* budget) : budget_(budget) {}
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation() { release(); }

    // Holds `bytes` from now on, for a frame whose body is `frameBodyLength` long. Success:
    // true. Failure: false when a growth would take the budget, or its large frames, past
    // their cap (the reason says which); the bytes held stay as they were. Shrinking always
    // succeeds, and so does every size of a frame within the connection's share.
    bool resize(size_t bytes, size_t frameBodyLength, std::string* reason = nullptr);
    void release() { resize(0, 0); }
    size_t bytes() const { return bytes_; }

   private:
    UnfinishedFrameBudget* budget_ = nullptr;  // none: holds nothing, every growth succeeds
    size_t bytes_ = 0;
    Kind kind_ = Kind::shared;
  };

  // The process's budget (the IpcLimits figures), never destroyed.
  static UnfinishedFrameBudget& shared();

  // With no room kept for small frames and no share per connection unless the arguments say so.
  explicit UnfinishedFrameBudget(size_t capBytes, size_t smallFrameRoomBytes = 0, size_t largeFrameBodyLength = 0,
                                 size_t frameShareBytes = 0);
  UnfinishedFrameBudget(const UnfinishedFrameBudget&) = delete;
  UnfinishedFrameBudget& operator=(const UnfinishedFrameBudget&) = delete;

  size_t capBytes() const { return capBytes_; }
  // What large frames may hold together.
  size_t largeFramesCapBytes() const { return capBytes_ - smallFrameRoomBytes_; }
  size_t frameShareBytes() const { return frameShareBytes_; }
  Kind kindOf(size_t frameBodyLength) const;
  bool isLarge(size_t frameBodyLength) const { return kindOf(frameBodyLength) == Kind::large; }
  // The bytes held against the cap now, by how many unfinished frames (those within their
  // share included), and how many of the bytes by large ones; the bytes within the shares.
  size_t bufferedBytes() const;
  size_t unfinishedFrames() const;
  size_t largeFrameBytes() const;
  size_t sharedBytes() const;

  // One line for the state dump: "<frames> unfinished IPC frames hold <bytes> bytes (cap <cap>),
  // <large> of them in large frames (cap <large cap>); <shared> bytes more in frames within
  // their connection's share of <share>".
  std::string description() const;

 private:
  // Changes a holder's bytes from `from` to `to` (and their kinds); false (nothing changed, the
  // reason set) past a cap.
  bool change(size_t from, Kind fromKind, size_t to, Kind toKind, std::string* reason);

  const size_t capBytes_;
  const size_t smallFrameRoomBytes_;
  const size_t largeFrameBodyLength_;
  const size_t frameShareBytes_;
  mutable std::mutex mutex_;
  size_t buffered_ = 0;
  size_t largeBuffered_ = 0;
  size_t sharedBuffered_ = 0;
  size_t holders_ = 0;
};

}  // namespace platform
