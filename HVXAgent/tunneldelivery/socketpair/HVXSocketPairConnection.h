#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairFragmentedMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"
#include "platform/runtime/Queue.h"

class HVXSocketPairConnection;

// What a socket-pair connection tells its owner, always on the owner's queue and in the order it
// happened. Every method is optional.
class HVXSocketPairConnectionDelegate {
 public:
  virtual ~HVXSocketPairConnectionDelegate() = default;
  // For a received command-0 data message, just before connectionDidReceiveDataMessage.
  virtual void connectionDidReceiveDataWithIdentifier(const std::shared_ptr<HVXSocketPairConnection>&,
                                                      const hvx::Data& /*body*/, uint32_t /*sequenceNumber*/) {}
  virtual void connectionDidReceiveDataMessage(const std::shared_ptr<HVXSocketPairConnection>&,
                                               const std::shared_ptr<HVXSocketPairMessage>&) {}
  virtual void connectionDidReachInFlightMessageLowWaterMark(const std::shared_ptr<HVXSocketPairConnection>&) {}
  virtual void connectionDidClose(const std::shared_ptr<HVXSocketPairConnection>&) {}
  virtual void connectionBecameEmpty(const std::shared_ptr<HVXSocketPairConnection>&) {}
  virtual void connectionDidReceiveBytes(const std::shared_ptr<HVXSocketPairConnection>&) {}
};

// Incomplete fragment sets a connection keeps at once, and the payload bytes they may hold
// together; beyond either the oldest set is dropped (docs/formats.md, "Socket-pair messages").
// A sender's fragmented messages take turns, so every one it has queued may be in progress at
// once: the set bound stays above what an owner's 5 MiB queue holds in messages just over the
// fragment size (about 650).
inline constexpr size_t kHVXSocketPairMaxPartialFragmentSets = 1024;
inline constexpr size_t kHVXSocketPairMaxPartialFragmentBytes = 2 * kHVXSocketPairMaxBodyLength;

// The framing endpoint on one connected stream socket to the paired device: reads and writes on
// the transport thread, cuts the stream into socket-pair messages, unwraps and wraps OTR
// messages through its owner's callbacks, splits and rebuilds fragmented messages, and reports
// to its delegate on the delegate's queue. One lock guards every field; public operations may be
// called from any queue but the transport thread's handlers.
//
// The transport thread never waits: it only cuts frames and writes bytes that are ready. The
// OTR hooks wait for the encryption queues, so they run on the hooks' queue (serial: the
// delegate's, or the one the owner's runner gives): what one read completes is handed on as one
// batch, to the hooks' queue when it holds an encrypted envelope, else straight to the
// delegate's queue (a plain envelope's hook opens it there without waiting), each batch and the
// end of the session only once those before it are done, so frames are opened, reassembled and
// reported in the order they came. A message to seal is sealed on the hooks' queue just before
// it is written, one ahead of the bytes being written, so sealing follows the order of the
// socket. No hook and no delegate call runs with the lock held.
class HVXSocketPairConnection : public std::enable_shared_from_this<HVXSocketPairConnection> {
 public:
  // OTR encryption of bytes for a session token; none or empty bytes when it cannot.
  using EncryptionBlock = std::function<std::optional<hvx::Data>(const hvx::Data&, const std::string& token)>;
  // OTR decryption of a received command-24 message; none when it cannot.
  using DecryptionBlock = std::function<std::optional<hvx::Data>(const std::shared_ptr<HVXSocketPairMessage>&)>;
  // Runs a task on the hooks' queue (a serial one; it may run it at once). None: the delegate's
  // queue. The owner gives the queue its hooks wait for, so that opening and sealing take no
  // turn of its own queue and run beside it; the decryption hook of a plain envelope runs on
  // the delegate's queue.
  using HookRunner = std::function<void(platform::Task)>;

  // None when the transport thread cannot run or `socket` is negative. Takes over the descriptor.
  static std::shared_ptr<HVXSocketPairConnection> initWithSocketQueueDelegatePriorityConnectionID(
      int socket, platform::Queue queue, std::weak_ptr<HVXSocketPairConnectionDelegate> delegate, int64_t priority,
      std::optional<std::string> connectionID);
  ~HVXSocketPairConnection();

  void start();
  void endSession();
  bool sendDataMessage(const std::shared_ptr<HVXSocketPairMessage>& message);
  bool sendDataMessageCanFragment(const std::shared_ptr<HVXSocketPairMessage>& message, bool canFragment);
  void removePendingMessagesForProtectionClass(uint32_t protectionClass);
  bool processStoredIncomingMessage(const std::shared_ptr<HVXSocketPairMessage>& message);
  // Set before start(): frames read after it go to the hooks' queue of the time.
  void setOTREncryptionBlockDecryptionBlock(EncryptionBlock encryption, DecryptionBlock decryption,
                                            HookRunner runner = nullptr);
  void setNotifyWhenConnectionReceivesBytes(bool notify);

  bool isConnected() const;
  bool isEmpty() const;
  uint64_t inFlightMessageCount() const;
  std::vector<std::shared_ptr<HVXSocketPairMessage>> inFlightMessages() const;
  double lastSocketActivityTime() const;
  uint32_t fragmentationSize() const;
  void setFragmentationSize(uint32_t size);
  uint64_t inFlightMessageCountLowWaterMark() const;
  void setInFlightMessageCountLowWaterMark(uint64_t mark);
  uint32_t maxAllowedMessageSize() const { return maxAllowedMessageSize_; }
  void setMaxAllowedMessageSize(uint32_t size) { maxAllowedMessageSize_ = size; }
  const std::optional<std::string>& connectionID() const { return connectionID_; }
  void setConnectionID(std::optional<std::string> connectionID) { connectionID_ = std::move(connectionID); }

  // The body length a peer may announce whatever the owner's setting: no message a connection
  // writes whole is longer.
  static constexpr uint32_t kAnnouncedLengthBound = kHVXSocketPairMaxBodyLength;

 private:
  struct FragmentRecord {
    std::shared_ptr<HVXSocketPairMessage> originalMessage;
    std::deque<std::shared_ptr<HVXSocketPairFragmentedMessage>> remainingFragments;
    uint32_t totalFragmentCount = 0;
    uint32_t fragmentedMessageID = 0;
  };
  using QueueEntry = std::variant<std::shared_ptr<HVXSocketPairMessage>, std::shared_ptr<FragmentRecord>>;
  // The next bytes to write, taken off the queue: written as they are, or first wrapped for the
  // OTR message `original` with its bytes sealed for `token` (a whole message's bytes are its
  // data, read from `original`).
  struct OutgoingPiece {
    hvx::Data bytes;
    std::shared_ptr<HVXSocketPairMessage> original;  // set when the bytes are to be sealed
    std::string token;
    std::shared_ptr<FragmentRecord> record;  // the fragment set the bytes belong to, if any
  };
  // A frame read off the socket, with the body it came in (for the data-identifier report).
  struct ArrivedFrame {
    std::shared_ptr<HVXSocketPairMessage> message;
    hvx::Data body;
  };
  // What a locked step leaves to be handed on once the lock is released (a runner may run it at
  // once, and its work takes the lock): frames read, then the end of the session seen after
  // them, and a piece to seal.
  struct Deferred {
    std::vector<ArrivedFrame> frames;
    bool framesSealed = false;  // one of them is an encrypted envelope (or one that cannot tell)
    bool closed = false;
    bool seal = false;
  };
  // One batch of frames read, or the end of the session, waiting for its turn.
  struct Arrival {
    std::vector<ArrivedFrame> frames;
    bool sealed = false;
    bool closed = false;
  };
  struct PartialSet {
    uint32_t id = 0;
    uint32_t totalFragmentCount = 0;
    std::vector<std::shared_ptr<HVXSocketPairFragmentedMessage>> fragments;
    std::vector<bool> seen;
    size_t bytes = 0;
  };

  HVXSocketPairConnection(int socket, platform::Queue queue, std::weak_ptr<HVXSocketPairConnectionDelegate> delegate,
                          int64_t priority, std::optional<std::string> connectionID);

  using DelegateCall =
      std::function<void(HVXSocketPairConnectionDelegate&, const std::shared_ptr<HVXSocketPairConnection>&)>;

  void readPathLocked(Deferred& deferred);
  // What one write step did: sent what was taken out to send, found nothing to send (the write
  // side suspended), left bytes the socket could not take now, or ended the session.
  enum class WriteStep { wrote, empty, blocked, ended };
  WriteStep writePathLocked(Deferred& deferred);
  // On the transport thread, for a connected socket whose write side is not watched: writes at
  // once what the socket takes and watches the write side only for what it could not take.
  void writeNowOrWatch(int fd, int64_t priority);
  void runDeferred(Deferred& deferred);
  void runHooks(platform::Task task);
  bool hooksHaveRunner() const;
  // Queues what `deferred` holds of the read side; true when the caller must post the task
  // that processes the arrivals (none is running or posted).
  bool queueArrivalsLocked(Deferred& deferred);
  bool nextArrivalNeedsHooksQueueLocked() const;
  // Without the lock: posts that task, to the hooks' queue when the next arrival needs it.
  void postArrivals();
  // Without the lock: opens, reassembles and reports the arrivals in order, on the delegate's
  // queue until one needs the hooks' queue (handed there), on the hooks' queue (`onHooksQueue`)
  // all of them.
  void processArrivals(bool onHooksQueue);
  // `frameBody`: the body of the frame the message came in, for the data-identifier report.
  // Reports are made at once when `reportNow` (the caller runs on the delegate's queue in a turn
  // of its own), else posted. False when the session ends over it.
  bool processIncomingMessage(std::shared_ptr<HVXSocketPairMessage> message, const hvx::Data* frameBody,
                              bool reportNow);
  bool addIncomingFragmentLocked(const std::shared_ptr<HVXSocketPairFragmentedMessage>& fragment,
                                 std::shared_ptr<HVXSocketPairMessage>* rebuilt);
  // Takes the next piece off the queue (fragmented messages take turns); false when the queue
  // holds a fragment set with nothing left to send.
  bool takeNextPieceLocked(OutgoingPiece* piece);
  bool nextPieceNeedsSealingLocked() const;
  // Fills the empty `outgoingData_` with what is sealed or needs no sealing, and has the piece
  // after it sealed meanwhile; false when the queue is broken.
  bool fillOutgoingDataLocked(Deferred& deferred);
  void sealAheadLocked(Deferred& deferred);
  // Marks the next piece as being sealed; the caller hands the sealing over with the lock released.
  void scheduleSealingLocked(Deferred& deferred);
  // On the hooks' queue: seals the next piece into `sealedData_` (dropping those whose
  // encryption gives nothing) and resumes the write side.
  void sealNextPieces();
  void resumeWritingLocked();
  void lowWaterCheckLocked();
  std::string otrTokenLocked(uint32_t priority, uint32_t protectionClass) const;
  // The wrapper of `bytes` for the OTR message `original`, with `payload` as its data.
  static std::shared_ptr<HVXSocketPairMessage> otrWrapper(const HVXSocketPairMessage& original, hvx::Data payload,
                                                          bool encrypted);
  // The close report follows what `deferred` holds when given, else the arrivals queued before it.
  void endSessionLocked(Deferred* deferred = nullptr);
  // Ends the session from any queue without waiting for the transport thread.
  void endSessionSoon();
  void post(DelegateCall call);
  void report(bool now, DelegateCall call);

  mutable std::mutex lock_;
  hvx::Data headerData_;
  hvx::Data currentMessageData_;
  std::weak_ptr<HVXSocketPairConnectionDelegate> delegate_;
  platform::Queue delegateQueue_;
  hvx::Data outgoingData_;
  size_t currentOutgoingDataIndex_ = 0;
  std::optional<hvx::Data> sealedData_;  // sealed on the delegate's queue, written after outgoingData_
  bool sealing_ = false;                 // a piece is being sealed, or a task to seal one is posted
  bool incomingFailed_ = false;          // a reassembly failed: what was read after it is dropped
  std::deque<Arrival> arrivals_;         // read and not processed yet, oldest first
  bool arrivalsTaken_ = false;           // a task processing arrivals_ runs or is posted
  std::deque<QueueEntry> outgoingMessageArray_;
  uint32_t currentOutgoingFragmentedMessageID_ = 0;
  uint64_t inFlightMessageCountLowWaterMark_ = 0;
  std::deque<PartialSet> incomingDataFragments_;  // oldest first
  size_t incomingFragmentBytes_ = 0;
  std::optional<std::string> connectionID_;
  uint32_t fragmentationSize_ = 0;
  bool isConnected_ = false;
  uint32_t currentDataLength_ = 0;
  int64_t bytesReceived_ = 0;
  double prevBPS_ = 0;
  int connectedSocket_ = -1;
  bool writeSocketIsResumed_ = true;
  double lastDateCheck_ = 0;
  bool notifyWhenConnectionReceivesBytes_ = false;
  int64_t priority_ = 0;
  struct Hooks {
    EncryptionBlock encryption;
    DecryptionBlock decryption;
    HookRunner runner;
  };
  std::shared_ptr<const Hooks> hooks_;  // copied under the lock, called without it
  uint32_t maxAllowedMessageSize_ = 0xFFFFFFFF;
  double lastSocketActivityTime_ = 0;
};
