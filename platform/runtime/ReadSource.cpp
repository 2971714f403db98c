/*
 * Pairs a descriptor's watch in an FdWatchSet with a record of which sides its owner wants
 * watched. Both factories choose a set and end in createInSet, which registers the descriptor
 * there. Later switches change the flags under the mutex, and apply() passes both to the set. The
 * watch refers to its set weakly, so once the set is gone, switching and cancelling touch only the
 * local flags.
 */
#include "platform/runtime/ReadSource.h"

#include <mutex>

#include "platform/runtime/Engine.h"
#include "platform/runtime/FdWatchSet.h"

namespace platform {

struct ReadSource::Impl {
  std::shared_ptr<FdWatchSet::Watch> watch;
  bool hasRead = false;
  bool hasWrite = false;
  mutable std::mutex mutex;
  bool reading = false;
  bool writing = false;
  bool cancelled = false;

  // The caller holds the mutex, so the set sees the flag pairs in the order they were made. After
  // a cancel this does nothing, so a late setReading(true) cannot put the descriptor back.
  void apply() {
    if (cancelled) return;
    if (auto set = watch->set.lock()) set->setInterest(*watch, reading, writing);
  }
};

std::unique_ptr<ReadSource> ReadSource::create(int fd, Queue queue, Handler onReadable, Handler onWritable,
                                               std::string* error) {
  return createInSet(Engine::current().watchSet(), fd, std::move(queue), std::move(onReadable),
                     std::move(onWritable), error);
}

std::unique_ptr<ReadSource> ReadSource::createWatchedByQueue(int fd, Queue queue, Handler onReadable,
                                                             Handler onWritable, std::string* error) {
  if (!queue) {
    if (error) *error = "no queue for the descriptor's handlers";
    return nullptr;
  }
  // Looked up in its own statement, because the next one moves `queue` away and the order in which
  // arguments are evaluated is not fixed.
  std::shared_ptr<FdWatchSet> set = Engine::current().queueWatchSet(queue);
  return createInSet(set, fd, std::move(queue), std::move(onReadable), std::move(onWritable), error);
}

std::unique_ptr<ReadSource> ReadSource::createInSet(const std::shared_ptr<FdWatchSet>& set, int fd, Queue queue,
                                                    Handler onReadable, Handler onWritable, std::string* error) {
  auto impl = std::make_unique<Impl>();
  // Whether a handler exists must be noted before add() below takes the handlers by move.
  impl->hasRead = impl->reading = static_cast<bool>(onReadable);
  impl->hasWrite = impl->writing = static_cast<bool>(onWritable);
  impl->watch = set->add(fd, std::move(queue), std::move(onReadable), std::move(onWritable), error);
  if (!impl->watch) return nullptr;
  return std::unique_ptr<ReadSource>(new ReadSource(std::move(impl)));
}

ReadSource::ReadSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReadSource::~ReadSource() { cancel(); }

void ReadSource::setReading(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->reading = on && impl_->hasRead;
  impl_->apply();
}

void ReadSource::setWriting(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->writing = on && impl_->hasWrite;
  impl_->apply();
}

bool ReadSource::isReading() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->reading && !impl_->cancelled;
}

bool ReadSource::isWriting() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->writing && !impl_->cancelled;
}

void ReadSource::cancel() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->cancelled) return;
  impl_->cancelled = true;
  if (auto set = impl_->watch->set.lock()) set->cancel(*impl_->watch);
}

int ReadSource::fd() const { return impl_->watch->fd; }

const Queue& ReadSource::queue() const { return impl_->watch->queue; }

}  // namespace platform
