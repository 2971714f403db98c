#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/crypto/KeyRef.h"
#include "platform/error/HVXError.h"
#include "platform/push/PushFrameSocket.h"
#include "platform/push/PushFrames.h"
#include "platform/push/PushIdentityStore.h"
#include "platform/push/PushMessageLimits.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/ReadSource.h"
#include "platform/runtime/Timer.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// The device's push identity: the key that signs the server's challenges and the certificate the
// server's CA issued for that key and the token.
struct VPSIdentity {
  hvx::crypto::KeyRef privateKey;
  hvx::Data certificate;  // DER
  hvx::Data token;
};

// One push as it came from the server.
struct VPSIncomingPush {
  uint64_t id = 0;  // the server's id of the stored message
  std::string topic;
  hvx::ValueDictionary message;
  std::optional<std::string> fromID;   // the message's "sP"
  hvx::ValueDictionary messageContext;  // keys in docs/formats.md, "Push connection"
};

// What the connection tells its observer, always on the connection's queue.
class VPSConnectionObserver {
 public:
  virtual ~VPSConnectionObserver() = default;
  virtual void connectionPushTokenChanged(const std::optional<hvx::Data>& token) = 0;
  virtual void connectionIsConnectedChanged(bool connected) = 0;
  // `acknowledge` (any thread; only the first call counts) tells the server the push has been
  // handed over. A push not acknowledged on the connection it came on comes again on a later one.
  virtual void connectionReceivedPush(const VPSIncomingPush& push, std::function<void()> acknowledge) = 0;
  virtual void connectionReceivedOfflineMessagePending(const std::string& topic,
                                                       const hvx::ValueDictionary& messageContext) = 0;
  virtual void connectionReceivedNoStorageResponse(const std::string& topic,
                                                   const hvx::ValueDictionary& messageContext) = 0;
};

// How one send ended: the server's result code, or an error of kVPSErrorDomain.
struct VPSSendOutcome {
  std::optional<int64_t> resultCode;
  std::optional<HVXError> error;
  // The server's own answer, for a send it handles itself (a web-tunnel request); none otherwise.
  std::optional<hvx::ValueDictionary> response = std::nullopt;
};

// The callbacks of one send, each run on `queue` (the main queue when none is given): at most
// one acceptance, one response per target (token, code) while the send waits for its result,
// then exactly one outcome. Nothing runs once the send is cancelled.
struct VPSSendHandlers {
  platform::Queue queue;
  std::function<void()> onAccepted;
  std::function<void(const hvx::Data& token, int64_t code)> onResponse;
  std::function<void(const VPSSendOutcome& outcome)> onFinished;
};

// The daemon's push connection: TCP to the push server, frames of platform/push. It answers the
// server's challenge with the device's Ed25519 key (made at the first start and kept in the
// identity store), keeps the token and certificate of each welcome, publishes the topics it is
// given, hands pushes and the server's notices to its observer, and carries sends. A lost
// connection is retried at once, then after 1 s doubling to 60 s; a welcome resets the delay. A
// ping after 30 s without a frame that gets no answer within 10 s counts as a lost connection.
//
// All work runs on the connection's queue; every public member may be called from any thread.
class VPSConnection : public std::enable_shared_from_this<VPSConnection> {
 public:
  using Topics = std::set<std::string>;
  // Gives a socket that is connected or connecting (writable once done, SO_ERROR telling how),
  // or an invalid one with a reason.
  using Connector = std::function<hvx::UniqueFd(std::string* error)>;

  static constexpr double kKeepAliveInterval = 30;
  static constexpr double kKeepAliveTimeout = 10;
  static constexpr double kHandshakeTimeout = 15;
  // How long a welcomed connection must stay up before its loss is retried at once again; a
  // server that welcomes and drops at once is retried with growing delays, not in a tight loop.
  static constexpr double kStableConnectionSeconds = 10;
  static constexpr int64_t kDefaultMaxMessageSize = platform::PushMessageLimits::kDefaultMaxMessageSize;
  static constexpr int64_t kDefaultMaxLargeMessageSize = platform::PushMessageLimits::kDefaultMaxLargeMessageSize;

  // The delay before the next attempt after `failures` attempts have failed in a row (0: at
  // once, then 1, 2, 4 ... 60 s).
  static double reconnectDelay(int failures);

  // A stopped connection; the token and certificate the store holds are known at once.
  // `serverDescription` names the server in logs and the state.
  static std::shared_ptr<VPSConnection> create(Connector connector, std::string serverDescription,
                                               std::shared_ptr<platform::PushIdentityStore> identities,
                                               platform::Queue queue);
  ~VPSConnection();
  VPSConnection(const VPSConnection&) = delete;
  VPSConnection& operator=(const VPSConnection&) = delete;

  // The device's push identity from the credential store: none before the first welcome.
  static std::optional<VPSIdentity> copyIdentity();
  // The same from this connection's store.
  std::optional<VPSIdentity> identity() const;

  // Held weakly; set it before start().
  void setObserver(std::weak_ptr<VPSConnectionObserver> observer);
  // Connects at once and keeps connecting; stop() ends the connection (open sends end with
  // kConnectionLost) and every retry.
  void start();
  void stop();

  // The topics to listen on: sent at once when connected and again after each welcome. Topics
  // the server would refuse (empty, longer than 255 bytes, past the 1024th) are left out, logged.
  void setTopics(Topics topics);

  // Sends a command (body routed by its "t" or "dtl", else for the server), with the message's
  // push-form headers when it has any. Returns the send's id, for cancelSend.
  uint64_t sendCommand(std::string topic, int64_t command, hvx::ValueDictionary body, VPSSendHandlers handlers,
                       std::optional<hvx::ValueDictionary> headers = std::nullopt);
  // Nothing more of the send runs, also callbacks already on their way.
  void cancelSend(uint64_t id);

  // ---- state ----
  struct State {
    bool connected = false;
    std::optional<hvx::Data> token;
    std::optional<Topics> publishedTopics;  // sent on the current connection
    int64_t maxMessageSize = kDefaultMaxMessageSize;
    int64_t maxLargeMessageSize = kDefaultMaxLargeMessageSize;
    int consecutiveFailures = 0;
  };
  State state() const;
  bool isConnected() const { return state().connected; }
  std::optional<hvx::Data> pushToken() const { return state().token; }
  int64_t maxMessageSize() const { return state().maxMessageSize; }
  int64_t maxLargeMessageSize() const { return state().maxLargeMessageSize; }
  const std::string& serverDescription() const { return serverDescription_; }
  const platform::Queue& queue() const { return queue_; }

  VPSConnection(Connector connector, std::string serverDescription,
                std::shared_ptr<platform::PushIdentityStore> identities, platform::Queue queue);

 private:
  enum class Phase { stopped, waiting, connecting, awaitingChallenge, awaitingWelcome, connected };
  struct Send;

  void startOnQueue();
  void attempt();
  bool loadKey();
  void connected(hvx::UniqueFd fd);
  void onFrame(uint64_t attempt, const hvx::ValueDictionary& body);
  void onServerFrame(const platform::PushServerFrame& frame);
  void onChallenge(const platform::PushChallengeFrame& challenge);
  void onWelcome(const platform::PushWelcomeFrame& welcome);
  void onPush(const platform::PushMessageFrame& push);
  void onAccepted(uint64_t id);
  void onResponse(const platform::PushResponseFrame& response);
  void onResult(const platform::PushResultFrame& result);
  void sendOnQueue(const std::shared_ptr<Send>& send, platform::PushSendFrame frame);
  bool writeFrame(const platform::PushClientFrame& frame);
  void publishTopics();
  void acknowledge(uint64_t attempt, uint64_t id);
  void armKeepAlive();
  void keepAliveDue();
  // Ends the current attempt or connection; open sends end with `code`. Retries unless stopped.
  void fail(const std::string& reason, int64_t code);
  void closeTransport();
  void scheduleRetry();
  void finishOpenSends(int64_t code, const std::string& description);
  // Forgets the send and gives it its one outcome.
  void endSend(const std::shared_ptr<Send>& send, VPSSendOutcome outcome);
  // Runs `call` on the send's handler queue unless the send is cancelled by then. Within a read
  // the calls wait for its end and go together, one task per queue in their order.
  void postSendCall(const std::shared_ptr<Send>& send, std::function<void()> call);
  void flushReadPosts();
  std::shared_ptr<VPSConnectionObserver> observer() const;
  void setConnectedState(bool connected);

  const Connector connector_;
  const std::string serverDescription_;
  const std::shared_ptr<platform::PushIdentityStore> identities_;
  const platform::Queue queue_;

  // Touched on the queue only.
  Phase phase_ = Phase::stopped;
  uint64_t attempt_ = 0;  // one per connection attempt, so late events of an old one are ignored
  int failures_ = 0;
  hvx::crypto::KeyRef key_;
  hvx::Data publicKey_;
  std::optional<platform::PushIdentityStore::TokenRecord> record_;
  bool claimToken_ = true;
  std::optional<Topics> topics_;
  hvx::UniqueFd connecting_;
  std::unique_ptr<platform::ReadSource> connectWatch_;
  std::shared_ptr<platform::PushFrameSocket> socket_;
  std::shared_ptr<platform::Timer> retryTimer_;
  std::shared_ptr<platform::Timer> handshakeTimer_;
  std::shared_ptr<platform::Timer> keepAliveTimer_;
  double lastHeard_ = 0;  // monotonic time of the server's last frame, which the keep-alive counts from
  std::shared_ptr<platform::Timer> pongTimer_;
  std::shared_ptr<platform::Timer> stableTimer_;
  int64_t nextPingId_ = 1;
  uint64_t lastFrameSendId_ = 0;  // frame ids increase on the queue, whatever thread asked
  std::map<uint64_t, std::shared_ptr<Send>> inFlight_;  // by frame id
  bool inRead_ = false;
  std::vector<std::pair<platform::Queue, std::function<void()>>> readPosts_;

  mutable std::mutex mutex_;  // guards the members below
  std::weak_ptr<VPSConnectionObserver> observer_;
  State state_;
  std::map<uint64_t, std::shared_ptr<Send>> sends_;  // by the id sendCommand gave, until finished
  uint64_t nextSendId_ = 1;
};
