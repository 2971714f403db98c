#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/base/UniqueFd.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Task.h"

namespace platform {

// The engine's one epoll set. Each watched descriptor has a read and a write handler that run on
// the watch's queue; a descriptor produces one call at a time, never a pile of tasks
// (level-triggered: a handler that leaves data unread is called again).
//
// The production engine drains its shared set on the transport thread and the own set of a
// queue (Engine::queueWatchSet) on that queue's thread; the test engine polls its one set in
// its own loop. A set whose handlers are posted to queues that other threads run registers each
// descriptor one-shot and re-arms it once its handlers have run; a set drained inline (one
// queue's own), or by the one thread that also runs the posted handlers, needs no re-arming,
// since nothing else polls it before the handlers have run, so a readiness costs no epoll_ctl
// there. Internal to the runtime: other code uses ReadSource.
class FdWatchSet : public std::enable_shared_from_this<FdWatchSet> {
 public:
  using Handler = hvx::UniqueFunction<void()>;

  struct Watch {
    uint64_t id = 0;
    int fd = -1;
    Queue queue;
    Handler onRead;
    Handler onWrite;
    std::weak_ptr<FdWatchSet> set;
    // Guarded by the set's mutex.
    bool wantRead = false;
    bool wantWrite = false;
    bool registered = false;  // in the kernel's set (enabled or waiting to be re-armed)
    uint32_t registeredEvents = 0;  // the events last given to the kernel
    bool pending = false;     // an event was taken; handlers not yet finished
    bool cancelled = false;
  };

  enum class Draining {
    posted,  // dispatch(timeout) posts each readiness's handlers to the watch's queue
    inlined,  // dispatch(timeout, true) on the one queue of every watch runs them at once
    // dispatch(timeout) posts the handlers, and the one thread that drains the set also runs
    // every posted handler (the test engine): nothing polls the set between a readiness and
    // its handlers but that thread, which skips a descriptor whose handlers wait, so the kernel
    // keeps watching it and a readiness costs no re-arm.
    postedToDrainingThread
  };

  // Null when the kernel refuses an epoll set or an eventfd.
  static std::shared_ptr<FdWatchSet> create(std::string* error = nullptr, Draining draining = Draining::posted);
  ~FdWatchSet();

  // The epoll descriptor: readable whenever an event or a wake is waiting.
  int pollFd() const { return epoll_.get(); }

  // Watches `fd` (which stays the caller's). Null with a reason when the kernel refuses it
  // (a regular file, a closed descriptor). Any thread.
  std::shared_ptr<Watch> add(int fd, Queue queue, Handler onRead, Handler onWrite, std::string* error);

  // Turns read and write interest on or off. Any thread.
  void setInterest(Watch& watch, bool read, bool write);

  // Removes the descriptor from the kernel's set before returning; no handler starts afterwards.
  // A handler already running on another thread may still finish. Any thread.
  void cancel(Watch& watch);

  // Waits up to `timeoutMs` (0: only looks, -1: for ever) for events and posts the handlers of
  // each to its queue; with `runInline`, runs them at once on the calling thread instead (the
  // set of one queue, drained on that queue). Returns the number of descriptor events taken, -1
  // on a kernel error. One thread at a time.
  int dispatch(int timeoutMs, bool runInline = false);

  // Makes a dispatch that is waiting return. Any thread, also from another engine's thread.
  void wake();

  size_t watchCount() const;

 private:
  FdWatchSet(hvx::UniqueFd epoll, hvx::UniqueFd wakeFd, Draining draining);
  uint32_t eventsFor(const Watch& watch) const;
  static void runHandlers(const std::shared_ptr<Watch>& watch, uint32_t events);
  void rearmLocked(Watch& watch);

  hvx::UniqueFd epoll_;
  hvx::UniqueFd wake_;
  const bool oneShot_;
  mutable std::mutex mutex_;
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace platform
