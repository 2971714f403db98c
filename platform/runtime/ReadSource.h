#pragma once

#include <memory>
#include <string>

#include "platform/base/UniqueFunction.h"
#include "platform/runtime/Queue.h"

namespace platform {

class FdWatchSet;

// Tells a queue when a descriptor is readable (and, if asked, writable). Level-triggered, one
// call in flight at a time: after a handler returns the descriptor is watched again, so a handler
// that leaves data unread is called again, and a slow handler never piles up calls.
//
// The descriptor stays the caller's: cancel the source (or destroy it) before closing it. On the
// test engine every source is in the engine's one poll set, which runUntil polls.
class ReadSource {
 public:
  using Handler = hvx::UniqueFunction<void()>;

  // Starts watching `fd`. `onReadable` (may be empty) runs on `queue` while the descriptor is
  // readable or at end of file; `onWritable` (may be empty) while it is writable. A side with a
  // handler starts switched on. Returns null with a reason in `error` when the descriptor cannot
  // be polled (a regular file, a closed descriptor) or `queue` names no queue. Any thread.
  static std::unique_ptr<ReadSource> create(int fd, Queue queue, Handler onReadable, Handler onWritable = nullptr,
                                            std::string* error = nullptr);

  // The same, for a descriptor whose every event is handled on `queue` (the main queue or a
  // serial queue): the queue's own thread watches it, so its readiness costs no hop through
  // the transport thread and its handlers run in the queue's turn that noticed it. On the test
  // engine it joins the one poll set like any source. A global queue falls back to create().
  static std::unique_ptr<ReadSource> createWatchedByQueue(int fd, Queue queue, Handler onReadable,
                                                          Handler onWritable = nullptr, std::string* error = nullptr);

  ~ReadSource();  // cancels
  ReadSource(const ReadSource&) = delete;
  ReadSource& operator=(const ReadSource&) = delete;

  // Switch one side on or off; a side without a handler stays off. Any thread.
  void setReading(bool on);
  void setWriting(bool on);
  bool isReading() const;
  bool isWriting() const;

  // Stops watching: the descriptor is out of the poll set when this returns and no handler
  // starts afterwards. Called on the source's queue, no handler is running either; from another
  // thread a handler already running may still finish. Idempotent. Any thread.
  void cancel();

  int fd() const;
  const Queue& queue() const;

 private:
  struct Impl;
  explicit ReadSource(std::unique_ptr<Impl> impl);
  static std::unique_ptr<ReadSource> createInSet(const std::shared_ptr<FdWatchSet>& set, int fd, Queue queue,
                                                 Handler onReadable, Handler onWritable, std::string* error);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
