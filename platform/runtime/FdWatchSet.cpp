#include "platform/runtime/FdWatchSet.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/runtime/RuntimeDiagnostics.h"

namespace platform {
namespace {

// Watch ids start at 1, so 0 in an event's data can only mean the eventfd.
constexpr uint64_t kWakeId = 0;

uint32_t maskFor(const FdWatchSet::Watch& w) {
  return (w.wantRead ? EPOLLIN : 0u) | (w.wantWrite ? EPOLLOUT : 0u);
}

}  // namespace

std::shared_ptr<FdWatchSet> FdWatchSet::create(std::string* error, Draining draining) {
  hvx::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) {
    if (error) *error = std::string("epoll_create1: ") + std::strerror(errno);
    return nullptr;
  }
  hvx::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    if (error) *error = std::string("eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
    if (error) *error = std::string("epoll_ctl: ") + std::strerror(errno);
    return nullptr;
  }
  return std::shared_ptr<FdWatchSet>(new FdWatchSet(std::move(epoll), std::move(wake), draining));
}

FdWatchSet::FdWatchSet(hvx::UniqueFd epoll, hvx::UniqueFd wakeFd, Draining draining)
    : epoll_(std::move(epoll)), wake_(std::move(wakeFd)), oneShot_(draining == Draining::posted) {}

// With only read wanted this gives EPOLLIN for an inlined set and EPOLLIN | EPOLLONESHOT for a
// posted one. No interest stays 0.
uint32_t FdWatchSet::eventsFor(const Watch& watch) const {
  const uint32_t mask = maskFor(watch);
  return mask != 0 && oneShot_ ? mask | EPOLLONESHOT : mask;
}

FdWatchSet::~FdWatchSet() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, watch] : watches_) watch->cancelled = true;
  watches_.clear();
}

std::shared_ptr<FdWatchSet::Watch> FdWatchSet::add(int fd, Queue queue, Handler onRead, Handler onWrite,
                                                   std::string* error) {
  if (fd < 0) {
    if (error) *error = "negative descriptor";
    return nullptr;
  }
  if (!queue) {
    if (error) *error = "no queue for the descriptor's handlers";
    return nullptr;
  }
  auto watch = std::make_shared<Watch>();
  watch->fd = fd;
  watch->queue = std::move(queue);
  watch->wantRead = static_cast<bool>(onRead);
  watch->wantWrite = static_cast<bool>(onWrite);
  watch->onRead = std::move(onRead);
  watch->onWrite = std::move(onWrite);
  // Weak because the set owns its watches: a strong pointer back would keep both alive for ever.
  watch->set = weak_from_this();

  std::lock_guard<std::mutex> lock(mutex_);
  watch->id = nextId_++;
  // Registering also checks that the kernel can poll the descriptor at all.
  epoll_event ev{};
  ev.events = maskFor(*watch) | (oneShot_ ? EPOLLONESHOT : 0u);
  // The event carries the id, not a pointer, so an event that arrives after its watch was erased
  // just fails the lookup in dispatch().
  ev.data.u64 = watch->id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    if (error) *error = std::string("cannot watch descriptor: ") + std::strerror(errno);
    return nullptr;
  }
  watch->registered = true;
  watch->registeredEvents = ev.events;
  // The kernel reports EPOLLERR and EPOLLHUP even for an empty mask, so a watch that wants nothing
  // must leave the epoll set. setInterest() adds it again later.
  if (maskFor(*watch) == 0) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    watch->registered = false;
  }
  // Still under the lock taken before EPOLL_CTL_ADD: a dispatching thread that already has an
  // event for this id waits, then finds the watch. Otherwise a one-shot event could be dropped and
  // the descriptor stay disabled.
  watches_[watch->id] = watch;
  return watch;
}

void FdWatchSet::rearmLocked(Watch& watch) {
  const uint32_t mask = maskFor(watch);
  if (mask == 0) {
    // ENOENT only says that the descriptor is already out of the epoll set, which is the state
    // wanted here.
    if (watch.registered && ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watch.fd, nullptr) != 0 && errno != ENOENT) {
      runtimeDiagnostic("descriptor %d: cannot stop watching: %s", watch.fd, std::strerror(errno));
    }
    watch.registered = false;
    return;
  }
  const uint32_t events = eventsFor(watch);
  // Without one-shot the kernel still watches the descriptor as it was told.
  if (!oneShot_ && watch.registered && watch.registeredEvents == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = watch.id;
  // MOD enables a fired one-shot descriptor again and makes the kernel recheck readiness, so data
  // left unread is reported once more. A watch that was taken out for lack of interest needs ADD.
  int op = watch.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll_.get(), op, watch.fd, &ev) != 0) {
    runtimeDiagnostic("descriptor %d: cannot re-arm (closed before its source was cancelled?): %s", watch.fd,
                      std::strerror(errno));
    watch.registered = false;
    return;
  }
  watch.registered = true;
  watch.registeredEvents = events;
}

void FdWatchSet::setInterest(Watch& watch, bool read, bool write) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (watch.cancelled) return;
  if (watch.wantRead == read && watch.wantWrite == write) return;
  watch.wantRead = read;
  watch.wantWrite = write;
  if (!watch.pending) rearmLocked(watch);  // a pending watch re-arms when its handlers finish
}

void FdWatchSet::cancel(Watch& watch) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (watch.cancelled) return;
  // A task already posted but not yet run finds this flag in runHandlers() and returns without
  // calling a handler.
  watch.cancelled = true;
  if (watch.registered) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watch.fd, nullptr);
  watch.registered = false;
  watches_.erase(watch.id);
}

int FdWatchSet::dispatch(int timeoutMs, bool runInline) {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  int taken = 0;
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), events, kBatch, timeoutMs);
    if (n < 0) return errno == EINTR ? taken : -1;
    const int takenBefore = taken;
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t count;
        while (::read(wake_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
        }
        continue;
      }
      std::shared_ptr<Watch> watch;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A handler run inline earlier in this batch may have cancelled it.
        auto it = watches_.find(id);
        if (it == watches_.end() || it->second->cancelled) continue;
        // Without one-shot the kernel may report a descriptor whose handler is still running.
        if (it->second->pending) continue;
        watch = it->second;
        watch->pending = true;  // one-shot: disabled in the kernel until re-armed
      }
      ++taken;
      uint32_t mask = events[i].events;
      if (runInline) {
        runHandlers(watch, mask);
      } else {
        Queue queue = watch->queue;
        queue.async([watch, mask] { runHandlers(watch, mask); });
      }
    }
    // A full batch may have left events behind; the caller's own wait on the epoll descriptor
    // would not hear of them again. Without one-shot a batch of waiting descriptors only would
    // come back at once for ever; the kernel reports the others on the next dispatch.
    if (n < kBatch || (!oneShot_ && taken == takenBefore)) return taken;
    timeoutMs = 0;
  }
}

void FdWatchSet::runHandlers(const std::shared_ptr<Watch>& watch, uint32_t events) {
  // Holds the set alive until the handlers are done; if it is already destroyed, they are skipped.
  std::shared_ptr<FdWatchSet> set = watch->set.lock();
  if (!set) return;
  // A hang-up or an error counts as both readable and writable, so whichever handler is wanted
  // gets to run and can meet the condition in its own read or write.
  const bool readable = events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP);
  const bool writable = events & (EPOLLOUT | EPOLLHUP | EPOLLERR);
  bool callRead, callWrite;
  {
    std::lock_guard<std::mutex> lock(set->mutex_);
    if (watch->cancelled) return;
    callRead = readable && watch->wantRead;
  }
  if (callRead && watch->onRead) watch->onRead();
  {
    // Checked afresh because the read handler may have cancelled the watch or changed its write
    // interest.
    std::lock_guard<std::mutex> lock(set->mutex_);
    if (watch->cancelled) return;
    callWrite = writable && watch->wantWrite;
  }
  if (callWrite && watch->onWrite) watch->onWrite();
  std::lock_guard<std::mutex> lock(set->mutex_);
  // Cleared only after both handlers, so dispatch() cannot start a second round for this watch
  // meanwhile. Interest changed by a handler was only recorded and takes effect in the re-arm
  // below: after setInterest(watch, false, true), the kernel is given EPOLLOUT.
  watch->pending = false;
  if (!watch->cancelled) set->rearmLocked(*watch);
}

void FdWatchSet::wake() {
  uint64_t one = 1;
  ssize_t written = ::write(wake_.get(), &one, sizeof one);
  (void)written;  // a full counter already wakes the poller
}

size_t FdWatchSet::watchCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watches_.size();
}

}  // namespace platform
