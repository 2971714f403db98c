/*
 * Runs a client connection without a thread of its own: whoever waits also does the reading. send
 * and sendWithReply go through enqueue, which numbers, encodes and queues a frame and writes what
 * the socket takes. The waits go through waitFor, where one thread claims reading_, polls without
 * mutex_ and lets readAvailable pass frames to file. That fills the awaited_ entry of a reply or
 * appends to events_, and changed_ wakes the other waiters. endLocked records the end once and
 * wakes them too.
 */
#include "platform/client/BlockingServiceConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "platform/ipc/FrameEncoder.h"
#include "platform/ipc/IpcLimits.h"
#include "platform/ipc/IpcLog.h"
#include "platform/ipc/PeerCredentialSource.h"
#include "platform/ipc/QLBrask.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/ReadSource.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/Turn.h"

namespace hvx::client {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Reads taken in one go before the reader looks at what it waits for again.
constexpr int kReadsPerLook = 64;

// The test engine, when this thread is the one that drives it.
platform::TestEngine* drivingTestEngine() {
  auto* engine = dynamic_cast<platform::TestEngine*>(platform::Engine::installedOrNull());
  return engine && platform::Queue::isMainThread() ? engine : nullptr;
}

// A negative time counts as 0, so the deadline is never set before now.
SteadyClock::time_point deadlineAfter(double seconds) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                  std::chrono::duration<double>(std::max(0.0, seconds)));
}

// Whole milliseconds left, rounded up so that a wait never ends early; 0 once it has passed.
int millisecondsUntil(SteadyClock::time_point deadline) {
  const double left = std::chrono::duration<double, std::milli>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  // With 0.2 ms left this gives 1, not 0, so poll sleeps instead of spinning through the last
  // fraction. The upper bound keeps the cast within the range of int.
  return static_cast<int>(std::min(std::ceil(left), 1.0e9));
}

}  // namespace

std::unique_ptr<BlockingServiceConnection> BlockingServiceConnection::connect(std::string_view endpointName,
                                                                              std::string* error) {
  hvx::UniqueFd socket = platform::connectToIpcEndpoint(endpointName, error);
  if (!socket) return nullptr;
  // The other end is the listening process; its identity comes from the kernel, never a script.
  std::optional<platform::AuditToken> endpoint =
      platform::PeerCredentialSource::production()->credentialsForSocket(socket.get());
  // When the kernel gives no credentials the connection is still made, with a default token.
  return std::unique_ptr<BlockingServiceConnection>(
      new BlockingServiceConnection(std::move(socket), endpoint.value_or(platform::AuditToken{})));
}

BlockingServiceConnection::BlockingServiceConnection(hvx::UniqueFd socket, platform::AuditToken endpoint)
    : socket_(std::move(socket)), endpoint_(std::move(endpoint)) {}

BlockingServiceConnection::~BlockingServiceConnection() { close(); }

// ---- sending ----

bool BlockingServiceConnection::send(platform::IpcMessage message) {
  if (message.kind() == platform::FrameKind::reply) {
    QLWarn(platform::kIpcLog, "IPC: a client sends no replies, not sent");
    return false;
  }
  message.setReplyTo(0);
  std::string error;
  // Ids start at 1, which leaves 0 free to mean that nothing was queued.
  return enqueue(std::move(message), false, &error) != 0;
}

// Registers the id through enqueue, waits until file has filled its entry in awaited_, then takes
// the reply out. The entry is erased on success and failure alike, so the map does not grow with
// calls that timed out.
platform::IpcReply BlockingServiceConnection::sendWithReply(platform::IpcMessage message, double timeoutSeconds) {
  platform::IpcReply reply;
  if (message.kind() != platform::FrameKind::message) {
    reply.error = "only a message can be answered";
    return reply;
  }
  message.setReplyTo(0);
  const uint64_t id = enqueue(std::move(message), true, &reply.error);
  if (id == 0) return reply;
  const bool answered = waitFor(
      [&] {
        // An entry without a value means the reply is still to come; file puts the value in.
        auto found = awaited_.find(id);
        return found != awaited_.end() && found->second.has_value();
      },
      timeoutSeconds);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = awaited_.find(id);
  // The reply is looked at before ended_, so one that was filed just before the connection ended
  // is still returned.
  if (answered && found != awaited_.end() && found->second) {
    reply = std::move(*found->second);
  } else if (ended_) {
    reply.error = "connection invalid: " + endReason_;
  } else {
    reply.error = "no reply within the time bound";
  }
  if (found != awaited_.end()) awaited_.erase(found);  // a later reply is dropped
  return reply;
}

uint64_t BlockingServiceConnection::enqueue(platform::IpcMessage message, bool awaitReply, std::string* error) {
  // Held from the numbering to the flush, so that frames of several threads enter the queue in the
  // order of their ids and their bytes do not mix on the socket. mutex_ is taken just for short
  // steps inside, which lets a reader file frames meanwhile.
  std::lock_guard<std::mutex> sendLock(sendMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) {
      *error = "connection invalid";
      return 0;
    }
  }
  const uint64_t id = nextMessageId_++;
  message.setMessageId(id);
  std::string reason;
  std::optional<hvx::Data> bytes = platform::FrameEncoder::encode(message, &reason);
  if (!bytes) {
    QLWarn(platform::kIpcLog, "IPC: message to %s not sent: %s", endpoint_.description(), reason);
    *error = "message not sent: " + reason;
    return 0;
  }
  // The new frame counts too: a queue that reaches the limit exactly is accepted, one byte more
  // ends the connection.
  if (sendQueue_.bytes() + bytes->size() > platform::IpcLimits::kMaxQueuedSendBytes) {
    QLWarn(platform::kIpcLog, "IPC: send queue to %s passed 16 MiB, disconnecting", endpoint_.description());
    std::lock_guard<std::mutex> lock(mutex_);
    endLocked("send queue overrun");
    *error = "send queue overrun";
    return 0;
  }
  if (awaitReply) {
    // Before the bytes leave: another thread may read the reply at once.
    std::lock_guard<std::mutex> lock(mutex_);
    awaited_.emplace(id, std::nullopt);
  }
  sendQueue_.push(std::move(*bytes), std::move(message.descriptors()));
  // Bytes the socket does not take now stay queued; pollAndRead or a later send writes them.
  if (!sendQueue_.flush(socket_.get(), &reason)) {
    std::lock_guard<std::mutex> lock(mutex_);
    endLocked(reason);
    *error = "connection invalid: " + reason;
    // A sender that awaits the reply learns of the end from its wait.
    return awaitReply ? id : 0;
  }
  return id;
}

bool BlockingServiceConnection::hasQueuedSends() {
  std::lock_guard<std::mutex> sendLock(sendMutex_);
  return !sendQueue_.empty();
}

void BlockingServiceConnection::flushSends() {
  std::lock_guard<std::mutex> sendLock(sendMutex_);
  if (sendQueue_.empty()) return;
  std::string error;
  if (sendQueue_.flush(socket_.get(), &error)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  endLocked(error);
}

// ---- waiting and reading ----

template <class Done>
bool BlockingServiceConnection::waitFor(Done done, double timeoutSeconds) {
  // On the test engine's thread a plain poll would stop the engine, and with it whatever tasks
  // have to run before the answer can come.
  if (drivingTestEngine()) return waitDrivingTestEngine(done, timeoutSeconds);
  const SteadyClock::time_point deadline = deadlineAfter(timeoutSeconds);
  std::unique_lock<std::mutex> lock(mutex_);
  bool looked = false;  // the socket is looked at once even when no time is left
  for (;;) {
    // The condition comes before ended_, so what was filed before the end still counts as success.
    if (done()) return true;
    if (ended_) return false;
    const int left = millisecondsUntil(deadline);
    // With a timeout of 0 the first pass goes on to poll with 0 ms and sets looked; the second
    // pass tests the condition again and returns here.
    if (left == 0 && looked) return false;
    if (reading_) {
      // Another thread reads; it tells the waiters of every frame it files.
      if (left == 0) return false;
      changed_.wait_until(lock, deadline);
      continue;
    }
    // Claims the socket before mutex_ is released. Other waiters that see the flag sleep on
    // changed_ instead of polling, and receiver_ keeps a single user.
    reading_ = true;
    lock.unlock();
    // Lines this thread's turn holds back are not kept waiting while it blocks.
    if (left > 0 && platform::TurnScope::deferring()) platform::flushTurnOutput();
    pollAndRead(left);
    lock.lock();
    reading_ = false;
    looked = true;
    // Wakes the others even when no frame came: this thread may return on its next pass, and one
    // of them must then take over the reading.
    changed_.notify_all();
  }
}

template <class Done>
bool BlockingServiceConnection::waitDrivingTestEngine(Done done, double timeoutSeconds) {
  platform::TestEngine* engine = drivingTestEngine();
  // The engine polls the socket with everything else; its handler reads on this thread.
  std::unique_ptr<platform::ReadSource> source;
  // Does one round of reading under the same reading_ claim as waitFor. It leaves at once when
  // another thread reads or the connection has ended, so both the read source and the predicate
  // below may call it freely.
  auto readHere = [this, &source] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (reading_ || ended_) return;
      reading_ = true;
    }
    readAvailable();
    std::lock_guard<std::mutex> lock(mutex_);
    reading_ = false;
    changed_.notify_all();
    if (ended_ && source) source->setReading(false);  // an ended socket stays readable
  };
  // A first read before the source exists, so an answer that has already come needs no turn of the
  // engine.
  readHere();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done() || ended_) return done();
  }
  source = platform::ReadSource::create(socket_.get(), platform::Queue::main(), [&readHere] { readHere(); });
  engine->runUntil(
      [&] {
        // Without a source nothing watches the socket, so the predicate reads it each time the
        // engine asks.
        if (!source) readHere();
        if (hasQueuedSends()) flushSends();
        std::lock_guard<std::mutex> lock(mutex_);
        return done() || ended_;
      },
      timeoutSeconds);
  // The handler refers to readHere, a local of this call, so the source is cancelled before that
  // goes out of scope.
  if (source) source->cancel();
  std::lock_guard<std::mutex> lock(mutex_);
  return done();
}

void BlockingServiceConnection::pollAndRead(int timeoutMs) {
  // POLLOUT is asked for just while bytes are queued; an idle socket is nearly always writable and
  // would make poll return at once.
  pollfd watched{socket_.get(), static_cast<short>(POLLIN | (hasQueuedSends() ? POLLOUT : 0)), 0};
  // A timeout and an interrupted poll both return without reading; waitFor then works out the time
  // left and decides whether to go on.
  if (::poll(&watched, 1, timeoutMs) <= 0) return;
  if (watched.revents & POLLOUT) flushSends();
  if (watched.revents & (POLLIN | POLLHUP | POLLERR)) readAvailable();
}

void BlockingServiceConnection::readAvailable() {
  // The bound lets a waiter get back to its condition and deadline even when the peer sends
  // without pause.
  for (int round = 0; round < kReadsPerLook; ++round) {
    platform::FrameReceiver::Step step = receiver_.readOnce(socket_.get());
    switch (step.status) {
      case platform::FrameReceiver::Step::Status::wouldBlock:
        return;
      case platform::FrameReceiver::Step::Status::ended: {
        if (step.warn) {
          QLWarn(platform::kIpcLog, "IPC: closing connection to %s: %s", endpoint_.description(), step.reason);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        endLocked(step.reason);
        return;
      }
      case platform::FrameReceiver::Step::Status::frame: {
        // Locked and announced frame by frame, so a waiter whose reply has come need not wait for
        // the rest of the round.
        std::lock_guard<std::mutex> lock(mutex_);
        file(std::move(*step.message));
        changed_.notify_all();
        break;
      }
      case platform::FrameReceiver::Step::Status::needMore:
        break;
    }
  }
}

void BlockingServiceConnection::file(platform::IpcMessage message) {
  if (message.kind() != platform::FrameKind::reply) {
    events_.push_back(std::move(message));
    return;
  }
  auto found = awaited_.find(message.replyTo());
  // Covers an id that was never registered, one that timed out and a second reply to the same id.
  // If the wait for message 7 gave up, its entry is gone, and a late reply to 7 ends here.
  if (found == awaited_.end() || found->second) {
    QLLog(platform::kIpcLog, "IPC: dropping a reply to message %llu that awaits none", message.replyTo());
    return;
  }
  platform::IpcReply reply;
  reply.message = std::move(message);
  found->second = std::move(reply);
}

void BlockingServiceConnection::endLocked(const std::string& reason) {
  // The first reason stays: close after a send error does not replace that error with "cancelled".
  if (ended_) return;
  ended_ = true;
  endReason_ = reason;
  // The peer sees the end, and a thread blocked in poll wakes (the socket reads its end).
  ::shutdown(socket_.get(), SHUT_RDWR);
  changed_.notify_all();
}

// ---- the end ----

bool BlockingServiceConnection::waitForDisconnect(double timeoutSeconds) {
  return waitFor([&] { return ended_; }, timeoutSeconds);
}

void BlockingServiceConnection::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  endLocked("cancelled");
}

bool BlockingServiceConnection::isConnected() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // While another thread reads, its knowledge is used as it stands; reading here as well would
    // give receiver_ two users.
    if (ended_ || reading_) return !ended_;
    reading_ = true;
  }
  readAvailable();  // never blocks: notices an end that has come
  std::lock_guard<std::mutex> lock(mutex_);
  reading_ = false;
  changed_.notify_all();
  return !ended_;
}

std::optional<platform::IpcMessage> BlockingServiceConnection::nextEvent(double timeoutSeconds, std::string* error) {
  // The result is not used, because another thread may take the event between the wait and the
  // lock below. The queue itself decides, so events that came before the end are still handed out
  // after it.
  waitFor([&] { return !events_.empty(); }, timeoutSeconds);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!events_.empty()) {
    platform::IpcMessage message = std::move(events_.front());
    events_.pop_front();
    return message;
  }
  if (error) *error = ended_ ? "connection ended: " + endReason_ : "no event within the time bound";
  return std::nullopt;
}

}  // namespace hvx::client
