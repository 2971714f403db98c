#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/UniqueFd.h"
#include "platform/nexus/FrameProtocol.h"
#include "platform/nexus/NexusUUID.h"
#include "platform/runtime/Queue.h"

namespace platform {

class ReadSource;

// A channel of the user-space nexus (UserNexus) to one instance of it: a SOCK_SEQPACKET
// socketpair whose one end is this channel and whose other end, the instance's client port 0,
// goes to the client it is bound to. Each message on it is one frame. A protocol attached to the
// channel's protocol handler is told of input on the delivery queue and pulls input frames; it
// takes empty output frames, fills them and hands them back to be sent.
//
// Input is read off the socket into at most kMostQueuedInputFrames frames; while they are all
// queued the socket is not read (the client's sends then wait). Output frames handed back are
// sent at once; those the socket cannot take yet wait, at most kMostPendingOutputFrames with the
// frames handed out, and go when it drains. Every call may come from any thread; the
// protocol's callbacks run on the delivery queue.
class FrameChannel : public std::enable_shared_from_this<FrameChannel> {
 public:
  static constexpr uint32_t kFrameBytes = 16384;
  static constexpr uint32_t kMostQueuedInputFrames = 64;
  static constexpr uint32_t kMostPendingOutputFrames = 64;
  static constexpr uint16_t kClientPort = 0;

  // Made by UserNexus::openChannel. `daemonEnd` and `clientEnd` are the socketpair's ends.
  static std::shared_ptr<FrameChannel> create(NexusUUID instance, NexusUUID key, hvx::UniqueFd daemonEnd,
                                              hvx::UniqueFd clientEnd, Queue deliveryQueue);
  ~FrameChannel();
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  // ---- the instance ----
  const NexusUUID& instance() const { return instance_; }
  uint16_t port() const { return kClientPort; }
  const NexusUUID& key() const { return key_; }
  // Binds the client port to the process `pid` (with its process UUID when known) and `key` →
  // 0; EINVAL for pid 0, EACCES for a key that is not the instance's, EEXIST when bound already.
  int bindClientPort(pid_t pid, const std::optional<NexusUUID>& processUUID, const NexusUUID& key);
  // The client port's end, for handing to the bound client, once: ENOENT when not bound, EACCES
  // for another key, EBUSY when taken already.
  hvx::UniqueFd takeClientEnd(const NexusUUID& key, int* error);
  pid_t boundPid() const;

  // ---- the protocol handler ----
  // Attaches `protocol` as the input handler and fills its output handler with this channel →
  // true; false when one is attached already, the record has no callbacks, or the channel is
  // closed. Input that is already queued is told of at once.
  bool attachInputHandler(FrameProtocolRecord* protocol);
  // Detaches it: no callback of it runs once this returns (a callback running on another thread
  // is waited for; one on the calling thread is the caller's own). Nothing for another record.
  void detachInputHandler(FrameProtocolRecord* protocol);

  // Up to `maxFrames` empty output frames of kFrameBytes each into `batch` (replacing what it
  // held) → how many. 0 for a record that is not attached, a closed channel or one whose other
  // end is gone, `minBytes` above kFrameBytes or `maxBytes` (0: no limit) below it, or while
  // kMostPendingOutputFrames are out or waiting.
  size_t getOutputFrames(FrameProtocolRecord* protocol, uint32_t minBytes, uint32_t maxBytes, uint32_t maxFrames,
                         FrameBatch* batch);
  // Takes the frames back: those with content and not finalised as failed are sent in order,
  // the others dropped. True when every frame to send was sent or waits to be.
  bool finalizeOutputFrames(FrameProtocolRecord* protocol, FrameBatch batch);
  // Up to `maxFrames` of the queued input frames into `batch` (replacing what it held) → how
  // many; 0 for a record that is not attached or when none waits. Frames shorter than
  // `minBytes` or longer than `maxBytes` (0: no limit) are passed over and stay queued.
  size_t getInputFrames(FrameProtocolRecord* protocol, uint32_t minBytes, uint32_t maxBytes, uint32_t maxFrames,
                        FrameBatch* batch);
  // The protocol is done with an input frame: `success` false counts it as failed.
  void finalizeInputFrame(Frame& frame, bool success);

  // Closes this end (the client reads the end) and frees the instance; no callback runs after it
  // returns (as detachInputHandler). Idempotent.
  void close();
  bool isClosed() const;
  bool peerClosed() const;

  // Counts, for logs and tests.
  uint64_t framesSent() const;
  uint64_t framesReceived() const;
  uint64_t inputFramesFailed() const;
  uint64_t inputFramesTruncated() const;

 private:
  FrameChannel(NexusUUID instance, NexusUUID key, hvx::UniqueFd daemonEnd, hvx::UniqueFd clientEnd,
               Queue deliveryQueue);
  void start();
  // On the delivery queue. Input is told of when frames were added, or with `tellQueued` when
  // any wait (a protocol just attached).
  void readable(bool tellQueued = false);
  void writable();
  // Reads what the socket holds into the input queue; true when frames were added.
  bool fillInputLocked();
  // Sends waiting output frames; false when some still wait.
  bool flushOutputLocked();
  // The attached record, marked as being called on this thread; null when none.
  FrameProtocolRecord* beginCallbackLocked();
  void endCallback(std::unique_lock<std::mutex>& lock);
  void waitForCallbacksLocked(std::unique_lock<std::mutex>& lock);

  const NexusUUID instance_;
  const NexusUUID key_;
  const Queue deliveryQueue_;
  mutable std::mutex mutex_;
  std::condition_variable callbacksDone_;
  hvx::UniqueFd daemonEnd_;
  hvx::UniqueFd clientEnd_;
  std::unique_ptr<ReadSource> source_;
  bool clientBound_ = false;
  pid_t boundPid_ = 0;
  std::optional<NexusUUID> boundProcessUUID_;
  FrameProtocolRecord* attached_ = nullptr;
  int callbacksRunning_ = 0;
  std::thread::id callbackThread_;
  std::deque<Frame> input_;
  std::deque<Frame> pendingOutput_;
  uint32_t outputFramesOut_ = 0;
  bool outputRefused_ = false;  // getOutputFrames gave none: tell the protocol once frames free up
  bool closed_ = false;
  bool peerClosed_ = false;
  bool toldDisconnected_ = false;
  uint64_t framesSent_ = 0;
  uint64_t framesReceived_ = 0;
  uint64_t inputFramesFailed_ = 0;
  uint64_t inputFramesTruncated_ = 0;
};

}  // namespace platform
