/*
 * Relays bytes between two stream sockets with one buffer per direction. readFrom(side) fills
 * directions_[side] and writeTo(1 - side) empties it, while updateInterest turns each socket's
 * read and write events on or off to match the buffers and budgets, so it has to follow a change
 * to either. A timer refills the budgets while a direction is slowed. finish stops the sources and
 * the timer once and reports the reason.
 */
#include "tools/hvx-radiod/PipeRelay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hvx::radiod {

std::unique_ptr<PipeRelay> PipeRelay::create(platform::Queue queue, FaultsLookup faults, Ended ended,
                                             std::array<hvx::UniqueFd, 2>& deviceEnds, std::string* error) {
  std::unique_ptr<PipeRelay> relay(new PipeRelay());
  relay->queue_ = queue;
  relay->faults_ = std::move(faults);
  relay->ended_ = std::move(ended);
  for (int side = 0; side < 2; ++side) {
    int pair[2];
    // SOCK_NONBLOCK applies to both ends, so the device's end is non-blocking too.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      *error = std::string("cannot make a pipe's sockets: ") + std::strerror(errno);
      return nullptr;
    }
    relay->ends_[side].reset(pair[0]);
    deviceEnds[side].reset(pair[1]);
    const int size = kDeviceSendBuffer;
    (void)::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void)::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  // The handlers hold a plain pointer because the relay owns the sources that call them; the
  // destructor cancels those sources.
  PipeRelay* raw = relay.get();
  for (int side = 0; side < 2; ++side) {
    relay->sources_[side] = platform::ReadSource::createWatchedByQueue(
        relay->ends_[side].get(), queue, [raw, side] { raw->readFrom(side); }, [raw, side] { raw->writeTo(side); },
        error);
    if (!relay->sources_[side]) return nullptr;
  }
  relay->updateInterest();
  return relay;
}

PipeRelay::~PipeRelay() {
  // Destroying a relay does not call ended_; only finish does.
  finished_ = true;
  if (ticker_) ticker_->invalidate();
  for (std::unique_ptr<platform::ReadSource>& source : sources_) {
    // A source is null here when create gave up before making it.
    if (source) source->cancel();
  }
}

int64_t PipeRelay::rate(int from) const {
  RadioFaults* faults = faults_ ? faults_(from) : nullptr;
  return faults ? faults->slow : 0;
}

void PipeRelay::readFrom(int side) {
  if (finished_) return;
  Direction& direction = directions_[side];
  if (direction.start == direction.end) direction.start = direction.end = 0;
  size_t room = kBufferBytes - direction.end;
  const int64_t limit = rate(side);
  // The cast rounds down, so a budget of 2.7 allows 2 bytes.
  if (limit > 0) room = std::min(room, static_cast<size_t>(std::max(direction.budget, 0.0)));
  if (room == 0) return updateInterest();
  ssize_t got;
  do {
    got = ::read(ends_[side].get(), direction.buffer.data() + direction.end, room);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (got <= 0) {
    // Hand on what this side wrote before it closed, as far as the other end takes it now.
    writeTo(1 - side);
    return finish(got == 0 ? "closed by its device" : std::string("read failed: ") + std::strerror(errno));
  }
  if (RadioFaults* faults = faults_ ? faults_(side) : nullptr) {
    // Only the bytes just read are passed, so bytes still waiting from an earlier read are not
    // corrupted twice.
    faults->corruptPipeBytes(direction.buffer.data() + direction.end, static_cast<size_t>(got));
  }
  direction.end += static_cast<size_t>(got);
  if (limit > 0) direction.budget -= static_cast<double>(got);
  writeTo(1 - side);
}

void PipeRelay::writeTo(int side) {
  if (finished_) return;
  // `side` is where the bytes go, so they come from the other side's buffer.
  Direction& direction = directions_[1 - side];
  while (direction.start < direction.end) {
    ssize_t wrote;
    do {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, where SIGPIPE would by
      // default end the whole process.
      wrote = ::send(ends_[side].get(), direction.buffer.data() + direction.start, direction.end - direction.start,
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (wrote < 0 && errno == EINTR);
    // The unsent rest stays in the buffer, and updateInterest below asks for an event when the
    // socket can take more.
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (wrote <= 0) return finish(std::string("write failed: ") + std::strerror(errno));
    direction.start += static_cast<size_t>(wrote);
    direction.relayed += static_cast<uint64_t>(wrote);
  }
  if (direction.start == direction.end) direction.start = direction.end = 0;
  updateInterest();
}

void PipeRelay::tick() {
  for (int side = 0; side < 2; ++side) {
    const int64_t limit = rate(side);
    Direction& direction = directions_[side];
    if (limit <= 0) continue;
    // At 1000 bytes per second each tick adds 10, up to a cap of 100. At 5 the cap would be 0.5,
    // and the budget could never reach the whole byte that updateInterest waits for, so it is at
    // least 1; each tick then adds 0.05, about one byte every 20 ticks.
    const double cap = std::max(1.0, static_cast<double>(limit) / 10);
    direction.budget = std::min(cap, direction.budget + static_cast<double>(limit) * kTickSeconds);
  }
  updateInterest();
}

void PipeRelay::updateInterest() {
  if (finished_) return;
  bool slowed = false;
  for (int side = 0; side < 2; ++side) {
    const Direction& outgoing = directions_[side];      // bytes read from this side
    const Direction& incoming = directions_[1 - side];  // bytes to write to this side
    const int64_t limit = rate(side);
    slowed = slowed || limit > 0;
    const bool room = outgoing.end < kBufferBytes || outgoing.start > 0;
    // With less than one byte of budget readFrom would have no room, so reading stays off until a
    // tick brings the budget to 1.
    const bool budget = limit <= 0 || outgoing.budget >= 1;
    sources_[side]->setReading(room && budget);
    sources_[side]->setWriting(incoming.start < incoming.end);
  }
  // A rate set on a running pipe takes hold here: the next read finds a budget of 0 and calls
  // this, which starts the timer. Once no direction is slowed, the next call stops it.
  if (slowed && !ticker_) {
    PipeRelay* raw = this;
    ticker_ = platform::Timer::start(queue_, kTickSeconds, kTickSeconds, [raw] { raw->tick(); });
  } else if (!slowed && ticker_) {
    ticker_->invalidate();
    ticker_.reset();
  }
}

void PipeRelay::finish(const std::string& reason) {
  if (finished_) return;
  finished_ = true;
  if (ticker_) ticker_->invalidate();
  for (std::unique_ptr<platform::ReadSource>& source : sources_) source->cancel();
  // Moved to a local first, because the callback may destroy this relay and with it the member,
  // while the function is still running.
  Ended ended = std::move(ended_);
  if (ended) ended(reason);  // may destroy this relay
}

}  // namespace hvx::radiod
