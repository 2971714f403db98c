#include "platform/push/VPSConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/push/PushChallenge.h"
#include "platform/push/PushCodes.h"
#include "platform/push/PushFrameLimits.h"
#include "platform/push/PushMessageLimits.h"
#include "platform/push/VPSError.h"
#include "platform/push/VPSMessageContext.h"
#include "platform/runtime/Clock.h"

namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("PushConnection");
constexpr double kLongestRetryDelay = 60;

std::string shortToken(const hvx::Data& token) { return hvx::truncatedLoggingStringForBytes(token); }

// The topics the server takes, in order, without those it would refuse the connection for.
VPSConnection::Topics acceptableTopics(const VPSConnection::Topics& topics) {
  VPSConnection::Topics kept;
  for (const std::string& topic : topics) {
    // The length is tested before the count, so an unusable topic does not take up one of the
    // kMaxTopics places. Once those are full, the topics later in the iteration order are left
    // out.
    if (topic.empty() || topic.size() > platform::PushTopicLimits::kMaxTopicLength) {
      QLWarn(kLog, "Leaving out a topic of %d bytes: the server takes 1 to %d", static_cast<int64_t>(topic.size()),
             static_cast<int64_t>(platform::PushTopicLimits::kMaxTopicLength));
    } else if (kept.size() >= platform::PushTopicLimits::kMaxTopics) {
      QLWarn(kLog, "Leaving out topic %@: the server takes at most %d", topic,
             static_cast<int64_t>(platform::PushTopicLimits::kMaxTopics));
    } else {
      kept.insert(topic);
    }
  }
  return kept;
}

}  // namespace

// One command from sendCommand until its result. sends_, inFlight_ and the calls posted to the
// handlers' queue share it, so it lives until the last of them lets go.
struct VPSConnection::Send {
  uint64_t id = 0;
  VPSSendHandlers handlers;
  // Atomic because cancelSend sets it on the caller's thread while the handlers' queue reads it
  // without mutex_.
  std::atomic<bool> cancelled{false};
  bool accepted = false;  // the queue only

  // Runs `call` on the handlers' queue unless the send is cancelled by then.
  void post(std::function<void()> call, const std::shared_ptr<Send>& self) const {
    handlers.queue.async([self, call = std::move(call)] {
      if (!self->cancelled.load()) call();
    });
  }
  void finish(VPSSendOutcome outcome, const std::shared_ptr<Send>& self) const {
    if (handlers.onFinished) post([self, outcome] { self->handlers.onFinished(outcome); }, self);
  }
};

// Doubles the wait in seconds with each failure: 1, 2, 3 and 6 failures give 1, 2, 4 and 32. Seven
// would give 64 and is cut to 60. Larger counts return early, which also keeps the shift small,
// and 0 means no wait at all.
double VPSConnection::reconnectDelay(int failures) {
  if (failures <= 0) return 0;
  if (failures > 7) return kLongestRetryDelay;
  return std::min(kLongestRetryDelay, static_cast<double>(int64_t{1} << (failures - 1)));
}

std::shared_ptr<VPSConnection> VPSConnection::create(Connector connector, std::string serverDescription,
                                                     std::shared_ptr<platform::PushIdentityStore> identities,
                                                     platform::Queue queue) {
  return std::make_shared<VPSConnection>(std::move(connector), std::move(serverDescription), std::move(identities),
                                         std::move(queue));
}

VPSConnection::VPSConnection(Connector connector, std::string serverDescription,
                             std::shared_ptr<platform::PushIdentityStore> identities, platform::Queue queue)
    : connector_(std::move(connector)),
      serverDescription_(std::move(serverDescription)),
      identities_(std::move(identities)),
      queue_(std::move(queue)) {
  platform::PushIdentityStore::TokenRecord record;
  // A token kept from an earlier run is known before the first connection. On notFound or
  // unavailable both stay empty, and the first hello then claims no token.
  if (identities_->loadTokenRecord(&record) == platform::PushIdentityStore::Status::found) {
    record_ = record;
    state_.token = record.token;
  }
}

VPSConnection::~VPSConnection() {
  // Calls still held back from a read go out first, so an acceptance reaches its handler before
  // the final outcome posted below.
  flushReadPosts();
  closeTransport();
  // Every open send still hears its end, as on a lost connection.
  std::map<uint64_t, std::shared_ptr<Send>> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // sends_ has the sends in flight and also those whose queue task has not run; that task holds
    // only a weak pointer to the connection and would do nothing now. The swap lets the handlers
    // be posted without holding the mutex.
    open.swap(sends_);
  }
  for (const auto& entry : open) {
    entry.second->finish({std::nullopt, VPSErrorWithCode(VPSErrorCode::kConnectionLost, "the connection ended")},
                         entry.second);
  }
}

namespace {

// Key and certificate together, or none (no welcome yet, or a store that cannot tell).
std::optional<VPSIdentity> identityIn(platform::PushIdentityStore& store) {
  hvx::crypto::KeyRef key;
  platform::PushIdentityStore::TokenRecord record;
  if (store.loadTokenRecord(&record) != platform::PushIdentityStore::Status::found) return std::nullopt;
  if (store.loadKey(&key) != platform::PushIdentityStore::Status::found) return std::nullopt;
  return VPSIdentity{key, record.certificate, record.token};
}

}  // namespace

std::optional<VPSIdentity> VPSConnection::copyIdentity() {
  platform::CredentialPushIdentityStore store;
  return identityIn(store);
}

std::optional<VPSIdentity> VPSConnection::identity() const { return identityIn(*identities_); }

void VPSConnection::setObserver(std::weak_ptr<VPSConnectionObserver> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

// Hands out a strong reference and releases the mutex on return, so callers notify the observer
// unlocked and it may call back into state() or setTopics().
std::shared_ptr<VPSConnectionObserver> VPSConnection::observer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observer_.lock();
}

VPSConnection::State VPSConnection::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void VPSConnection::start() {
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->startOnQueue();
  });
}

void VPSConnection::startOnQueue() {
  // A connection that is running or waiting to retry is left alone. From stopped, the failure
  // count starts over, so the first retry has no delay.
  if (phase_ != Phase::stopped) return;
  QLLog(kLog, "Push connection to %@ starting", serverDescription_);
  failures_ = 0;
  attempt();
}

void VPSConnection::stop() {
  queue_.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->phase_ == Phase::stopped) return;
    QLLog(kLog, "Push connection to %@ stopping", self->serverDescription_);
    self->closeTransport();
    self->phase_ = Phase::stopped;
    // This ends the sends in flight. A send still waiting in the queue finds the phase stopped
    // when its turn comes and ends with kNotConnected.
    self->finishOpenSends(VPSErrorCode::kConnectionLost, "the connection was stopped");
    self->setConnectedState(false);
  });
}

bool VPSConnection::loadKey() {
  if (key_) return true;
  hvx::crypto::KeyRef key;
  switch (identities_->loadKey(&key)) {
    case platform::PushIdentityStore::Status::found:
      break;
    case platform::PushIdentityStore::Status::notFound: {
      auto made = hvx::crypto::generateCurveKey(hvx::crypto::CurveKeyType::ed25519);
      // The new key must be in the store before it is used: otherwise the server could give a
      // token to a key that is gone after a restart.
      if (!made || !identities_->saveKey(made.value())) {
        QLWarn(kLog, "Cannot make and keep a push identity key; trying again later");
        return false;
      }
      QLLog(kLog, "Made a new push identity key");
      key = made.value();
      break;
    }
    case platform::PushIdentityStore::Status::unavailable:
      QLWarn(kLog, "The push identity key cannot be read now; trying again later");
      return false;
  }
  // The public half is worked out before key_ is set, so a set key_ always comes with its
  // publicKey_ and the early return at the top can rely on both.
  auto publicKey = hvx::crypto::rawPublicKeyBytes(key);
  if (!publicKey) return false;
  key_ = key;
  publicKey_ = publicKey.value();
  return true;
}

void VPSConnection::attempt() {
  ++attempt_;
  phase_ = Phase::connecting;
  if (!loadKey()) return fail("no identity key", VPSErrorCode::kConnectionLost);
  std::string error;
  hvx::UniqueFd fd = connector_(&error);
  if (!fd) return fail(error, VPSErrorCode::kConnectionLost);
  const uint64_t current = attempt_;
  std::weak_ptr<VPSConnection> weak = weak_from_this();
  // One timer covers the TCP connect, the challenge and the welcome together, so a server that
  // accepts and then says nothing cannot hold the attempt open.
  handshakeTimer_ = platform::Timer::start(queue_, kHandshakeTimeout, 0, [weak, current] {
    auto self = weak.lock();
    if (self && self->attempt_ == current && self->phase_ != Phase::connected) {
      self->fail("no welcome in time", VPSErrorCode::kConnectionLost);
    }
  });
  connecting_ = std::move(fd);
  connectWatch_ = platform::ReadSource::create(connecting_.get(), queue_, nullptr, [weak, current] {
    auto self = weak.lock();
    if (!self || self->attempt_ != current || self->phase_ != Phase::connecting) return;
    int socketError = 0;
    socklen_t length = sizeof socketError;
    // SO_ERROR is 0 when the connect succeeded. A failure of getsockopt itself is put in the same
    // variable, so one test covers both.
    if (::getsockopt(self->connecting_.get(), SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) socketError = errno;
    if (socketError != 0) {
      return self->fail(std::string("connect: ") + std::strerror(socketError), VPSErrorCode::kConnectionLost);
    }
    // The watch ends before the descriptor moves to the frame socket, so the two do not both watch
    // it.
    self->connectWatch_->cancel();
    self->connected(std::move(self->connecting_));
  }, &error);
  if (!connectWatch_) return fail(error, VPSErrorCode::kConnectionLost);
}

void VPSConnection::connected(hvx::UniqueFd fd) {
  const uint64_t current = attempt_;
  std::weak_ptr<VPSConnection> weak = weak_from_this();
  platform::PushFrameSocket::Handlers handlers;
  handlers.onFrame = [weak, current](uint64_t, const hvx::ValueDictionary& frame, size_t) {
    if (auto self = weak.lock()) self->onFrame(current, frame);
  };
  handlers.onReadDone = [weak](uint64_t) {
    if (auto self = weak.lock()) self->flushReadPosts();
  };
  handlers.onClosed = [weak, current](uint64_t, const std::string& reason) {
    auto self = weak.lock();
    if (self && self->attempt_ == current) self->fail(reason, VPSErrorCode::kConnectionLost);
  };
  socket_ = platform::PushFrameSocket::start(std::move(fd), current, queue_, std::move(handlers));
  if (!socket_) return fail("the socket cannot be watched", VPSErrorCode::kConnectionLost);
  phase_ = Phase::awaitingChallenge;
}

void VPSConnection::onFrame(uint64_t attempt, const hvx::ValueDictionary& body) {
  if (attempt != attempt_ || !socket_) return;
  // Until flushReadPosts clears this, postSendCall collects handler calls rather than posting them
  // one by one.
  inRead_ = true;
  std::string error;
  std::optional<platform::PushServerFrame> frame = platform::decodePushServerFrame(body, &error);
  if (!frame) return fail("a frame that does not decode: " + error, VPSErrorCode::kConnectionLost);
  if (phase_ == Phase::connected) {
    armKeepAlive();  // any frame shows the server is there
    if (pongTimer_) pongTimer_->invalidate();
    pongTimer_.reset();
  }
  onServerFrame(*frame);
}

// Enforces the order of the handshake: a challenge and a welcome are each taken in one phase only,
// a refusal in any phase, and everything else only after the welcome. A frame out of turn ends the
// connection.
void VPSConnection::onServerFrame(const platform::PushServerFrame& frame) {
  const bool welcomed = phase_ == Phase::connected;
  if (const auto* challenge = std::get_if<platform::PushChallengeFrame>(&frame)) {
    if (phase_ != Phase::awaitingChallenge) return fail("a second challenge", VPSErrorCode::kConnectionLost);
    return onChallenge(*challenge);
  }
  if (const auto* welcome = std::get_if<platform::PushWelcomeFrame>(&frame)) {
    if (phase_ != Phase::awaitingWelcome) return fail("a welcome out of turn", VPSErrorCode::kConnectionLost);
    return onWelcome(*welcome);
  }
  if (const auto* refused = std::get_if<platform::PushRefusedFrame>(&frame)) {
    QLWarn(kLog, "The push server refused the connection (%d): %@", refused->code, refused->reason);
    // A token the server gives another device is dropped from the next hello, so the key gets its own.
    if (refused->code == platform::PushCodes::kRefusedTokenOfAnotherDevice) claimToken_ = false;
    return fail("refused by the server", VPSErrorCode::kConnectionLost);
  }
  if (!welcomed) {
    return fail(std::string("a ") + platform::pushFrameKindName(frame) + " frame before the welcome",
                VPSErrorCode::kConnectionLost);
  }
  if (const auto* accepted = std::get_if<platform::PushAcceptedFrame>(&frame)) return onAccepted(accepted->id);
  if (const auto* response = std::get_if<platform::PushResponseFrame>(&frame)) return onResponse(*response);
  if (const auto* result = std::get_if<platform::PushResultFrame>(&frame)) return onResult(*result);
  if (const auto* push = std::get_if<platform::PushMessageFrame>(&frame)) return onPush(*push);
  if (const auto* pending = std::get_if<platform::PushPendingFrame>(&frame)) {
    QLLog(kLog, "The server holds messages for topic %@", pending->topic);
    if (auto watcher = observer()) {
      watcher->connectionReceivedOfflineMessagePending(pending->topic, VPSNoticeContext(pending->topic));
    }
    return;
  }
  if (const auto* nothing = std::get_if<platform::PushNothingStoredFrame>(&frame)) {
    QLLog(kLog, "The server has nothing stored for topic %@", nothing->topic);
    if (auto watcher = observer()) {
      watcher->connectionReceivedNoStorageResponse(nothing->topic, VPSNoticeContext(nothing->topic));
    }
    return;
  }
  // A pong: the keep-alive has been answered above.
}

void VPSConnection::onChallenge(const platform::PushChallengeFrame& challenge) {
  if (challenge.protocolVersion != platform::PushFrameLimits::kProtocolVersion) {
    return fail("a challenge of protocol version " + std::to_string(challenge.protocolVersion),
                VPSErrorCode::kConnectionLost);
  }
  std::optional<hvx::Data> signature = platform::signPushChallenge(key_, challenge.nonce);
  if (!signature) return fail("the challenge cannot be signed", VPSErrorCode::kConnectionLost);
  std::optional<hvx::Data> claimed;
  // A token is claimed only when one is stored and the last refusal did not rule it out. Otherwise
  // the hello goes out with no token in it.
  if (record_ && claimToken_) claimed = record_->token;
  // The phase moves on before the write, so if the write ends the connection, the phase set by
  // fail is not overwritten.
  phase_ = Phase::awaitingWelcome;
  writeFrame(platform::PushHelloFrame{platform::PushFrameLimits::kProtocolVersion, publicKey_, *signature, claimed});
}

void VPSConnection::onWelcome(const platform::PushWelcomeFrame& welcome) {
  if (handshakeTimer_) handshakeTimer_->invalidate();
  handshakeTimer_.reset();
  phase_ = Phase::connected;
  claimToken_ = true;
  std::weak_ptr<VPSConnection> weakSelf = weak_from_this();
  // The failure count is cleared only after the connection has lasted kStableConnectionSeconds.
  // With 4 failures behind it, a connection lost sooner is retried after 8 seconds, not at once,
  // so a server that welcomes and then hangs up is not hammered.
  stableTimer_ = platform::Timer::start(queue_, kStableConnectionSeconds, 0, [weakSelf] {
    auto self = weakSelf.lock();
    if (!self || self->phase_ != Phase::connected) return;
    self->failures_ = 0;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->state_.consecutiveFailures = 0;
  });
  const platform::PushIdentityStore::TokenRecord record{welcome.token, welcome.certificate};
  // Worked out before record_ is replaced. It is also true when there was no record, and false
  // when only the certificate is new.
  const bool tokenChanged = !record_ || record_->token != welcome.token;
  if (!record_ || !(*record_ == record)) {
    if (!identities_->saveTokenRecord(record)) QLWarn(kLog, "Cannot keep the push token and certificate");
    // The record is kept in memory even if saving failed, so reconnects in this run still claim
    // the token.
    record_ = record;
  }
  QLLog(kLog, "Connected to the push server %@ with token %@", serverDescription_, shortToken(welcome.token));
  const platform::PushMessageLimits limits =
      platform::usablePushMessageLimits(welcome.maxMessageSize, welcome.maxLargeMessageSize);
  if (limits.maxMessageSize != welcome.maxMessageSize || limits.maxLargeMessageSize != welcome.maxLargeMessageSize) {
    QLWarn(kLog, "The push server's message sizes %lld and %lld are out of range; using %lld and %lld",
           welcome.maxMessageSize, welcome.maxLargeMessageSize, limits.maxMessageSize, limits.maxLargeMessageSize);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.token = welcome.token;
    state_.maxMessageSize = limits.maxMessageSize;
    state_.maxLargeMessageSize = limits.maxLargeMessageSize;
    // Topics have to be sent anew on each connection. If the old set stayed here, publishTopics
    // could find it equal to topics_ and send nothing.
    state_.publishedTopics.reset();
  }
  std::shared_ptr<VPSConnectionObserver> watcher = observer();
  if (tokenChanged && watcher) watcher->connectionPushTokenChanged(welcome.token);
  setConnectedState(true);
  publishTopics();
  armKeepAlive();
}

void VPSConnection::setConnectedState(bool connected) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // No change, no notice: a run of attempts that never reach a welcome does not tell the
    // observer again that it is disconnected.
    if (state_.connected == connected) return;
    state_.connected = connected;
    if (!connected) state_.publishedTopics.reset();
  }
  if (auto watcher = observer()) watcher->connectionIsConnectedChanged(connected);
}

void VPSConnection::setTopics(Topics topics) {
  queue_.async([weak = weak_from_this(), topics = std::move(topics)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->topics_ = acceptableTopics(topics);
    if (self->phase_ == Phase::connected) self->publishTopics();
  });
}

void VPSConnection::publishTopics() {
  // Unset means that no setTopics call has been handled yet, and then nothing is sent. An empty
  // set is different: it is sent like any other.
  if (!topics_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.publishedTopics == topics_) return;
  }
  if (!writeFrame(platform::PushTopicsFrame{std::vector<std::string>(topics_->begin(), topics_->end())})) return;
  // Noted only once the socket took the frame, so a failed write leaves the topics to be sent on
  // the next connection.
  std::lock_guard<std::mutex> lock(mutex_);
  state_.publishedTopics = topics_;
}

bool VPSConnection::writeFrame(const platform::PushClientFrame& frame) {
  if (!socket_) return false;
  std::string error;
  std::optional<hvx::Data> bytes = platform::encodePushFrame(platform::pushFrameDictionary(frame), &error);
  if (!bytes) {
    QLWarn(kLog, "Cannot encode a %s frame: %@", platform::pushFrameKindName(frame), error);
    return false;
  }
  return socket_->send(*bytes);  // a failed write ends the connection through onClosed
}

void VPSConnection::onPush(const platform::PushMessageFrame& push) {
  VPSIncomingPush incoming;
  incoming.id = push.id;
  incoming.topic = push.topic;
  incoming.message = push.message;
  if (const hvx::Value* from = push.message.find("sP")) incoming.fromID = from->as<std::string>();
  incoming.messageContext = VPSPushContext(push.id, push.message);
  std::shared_ptr<VPSConnectionObserver> watcher = observer();
  if (!watcher) {
    QLLog(kLog, "Push %d on %@ with nobody to take it; it comes again later", static_cast<int64_t>(push.id),
          push.topic);
    return;
  }
  // Shared by all copies of the callback, so however often and on whichever thread it is called,
  // one acknowledgement at most goes out.
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<VPSConnection> weak = weak_from_this();
  const uint64_t current = attempt_;
  const uint64_t id = push.id;
  watcher->connectionReceivedPush(incoming, [weak, once, current, id] {
    if (once->exchange(true)) return;
    auto self = weak.lock();
    if (!self) return;
    self->queue_.async([weak, current, id] {
      if (auto strong = weak.lock()) strong->acknowledge(current, id);
    });
  });
}

void VPSConnection::acknowledge(uint64_t attempt, uint64_t id) {
  // The server pushes it again on the next connection: an acknowledgement belongs to its own.
  if (attempt != attempt_ || phase_ != Phase::connected) return;
  writeFrame(platform::PushAckFrame{id});
}

uint64_t VPSConnection::sendCommand(std::string topic, int64_t command, hvx::ValueDictionary body,
                                    VPSSendHandlers handlers, std::optional<hvx::ValueDictionary> headers) {
  auto send = std::make_shared<Send>();
  if (!handlers.queue) handlers.queue = platform::Queue::main();
  send->handlers = std::move(handlers);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    send->id = nextSendId_++;
    // Registered before the queue task is posted, so cancelSend works with the returned id at once
    // and the destructor can still end a send that never ran.
    sends_[send->id] = send;
  }
  // The id of 0 is filled in by sendOnQueue; ids on the wire are counted separately from the ids
  // returned to callers.
  platform::PushSendFrame frame{0, std::move(topic), command, std::move(body), std::move(headers)};
  queue_.async([weak = weak_from_this(), send, frame = std::move(frame)]() mutable {
    if (auto self = weak.lock()) self->sendOnQueue(send, std::move(frame));
  });
  return send->id;
}

void VPSConnection::cancelSend(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sends_.find(id);
  if (found == sends_.end()) return;
  // inFlight_ belongs to the queue, so it is not touched here. A send not yet written is dropped
  // by sendOnQueue; for one already written the flag only silences its handlers, and its result
  // later clears the entry.
  found->second->cancelled = true;
  sends_.erase(found);
}

void VPSConnection::sendOnQueue(const std::shared_ptr<Send>& send, platform::PushSendFrame frame) {
  auto end = [this, &send](VPSSendOutcome outcome) { endSend(send, std::move(outcome)); };
  if (send->cancelled) return;
  if (phase_ != Phase::connected) {
    return end({std::nullopt, VPSErrorWithCode(VPSErrorCode::kNotConnected, "the push connection is not up")});
  }
  const uint64_t frameId = lastFrameSendId_ + 1;
  frame.id = frameId;
  std::string error;
  std::optional<hvx::Data> bytes = platform::encodePushFrame(platform::pushFrameDictionary(frame), &error);
  if (!bytes) return end({std::nullopt, VPSErrorWithCode(VPSErrorCode::kCannotSend, error)});
  // The number is used up only when the frame encodes: if 7 was the last and the next frame cannot
  // be encoded, the send after it still gets 8.
  lastFrameSendId_ = frameId;
  // Entered before the write, so that if the write fails, finishOpenSends finds the send and ends
  // it.
  inFlight_[frameId] = send;
  socket_->send(*bytes);  // a failed write ends the connection, and this send with it
}

void VPSConnection::onAccepted(uint64_t id) {
  auto found = inFlight_.find(id);
  if (found == inFlight_.end() || found->second->accepted) return;
  found->second->accepted = true;
  std::shared_ptr<Send> send = found->second;
  if (send->handlers.onAccepted) postSendCall(send, [send] { send->handlers.onAccepted(); });
}

// The send stays in flight here: several responses may come, each with its own token and code, and
// the result that ends it is still due.
void VPSConnection::onResponse(const platform::PushResponseFrame& response) {
  auto found = inFlight_.find(response.id);
  if (found == inFlight_.end()) return;
  std::shared_ptr<Send> send = found->second;
  if (send->handlers.onResponse) {
    postSendCall(send, [send, token = response.token, code = response.code] { send->handlers.onResponse(token, code); });
  }
}

void VPSConnection::onResult(const platform::PushResultFrame& result) {
  auto found = inFlight_.find(result.id);
  if (found == inFlight_.end()) return;
  std::shared_ptr<Send> send = found->second;
  inFlight_.erase(found);
  endSend(send, {result.code, std::nullopt, result.response});
}

void VPSConnection::endSend(const std::shared_ptr<Send>& send, VPSSendOutcome outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sends_.erase(send->id);
  }
  if (send->handlers.onFinished) {
    postSendCall(send, [send, outcome = std::move(outcome)] { send->handlers.onFinished(outcome); });
  }
}

void VPSConnection::postSendCall(const std::shared_ptr<Send>& send, std::function<void()> call) {
  auto guarded = [send, call = std::move(call)] {
    if (!send->cancelled.load()) call();
  };
  // Outside a read, as when a timer fails the connection, no flush is sure to follow, so the call
  // is posted directly.
  if (!inRead_) {
    send->handlers.queue.async(std::move(guarded));
    return;
  }
  readPosts_.emplace_back(send->handlers.queue, std::move(guarded));
}

void VPSConnection::flushReadPosts() {
  inRead_ = false;
  if (readPosts_.empty()) return;
  std::vector<std::pair<platform::Queue, std::function<void()>>> posts;
  posts.swap(readPosts_);
  // One task per queue, with its calls in the order they came. Calls for queues A, B, A become a
  // task for A with the first and third and a task for B with the second.
  std::vector<std::pair<platform::Queue, std::vector<std::function<void()>>>> tasks;
  for (auto& post : posts) {
    const platform::Queue& queue = post.first;
    auto task = std::find_if(tasks.begin(), tasks.end(), [&](const auto& entry) { return entry.first == queue; });
    if (task == tasks.end()) task = tasks.insert(tasks.end(), {queue, {}});
    task->second.push_back(std::move(post.second));
  }
  for (auto& [queue, calls] : tasks) {
    queue.async([calls = std::move(calls)] {
      for (const std::function<void()>& call : calls) call();
    });
  }
}

void VPSConnection::finishOpenSends(int64_t code, const std::string& description) {
  std::map<uint64_t, std::shared_ptr<Send>> open;
  open.swap(inFlight_);
  for (const auto& entry : open) endSend(entry.second, {std::nullopt, VPSErrorWithCode(code, description)});
}

void VPSConnection::armKeepAlive() {
  // Frames come far more often than the keep-alive is due: a timer still waiting only needs the
  // time of the last one, and moves itself when it fires early (keepAliveDue).
  lastHeard_ = platform::Clock::monotonicNow();
  if (keepAliveTimer_ && keepAliveTimer_->isScheduled()) return;
  if (keepAliveTimer_) {
    keepAliveTimer_->setFireTimeInterval(kKeepAliveInterval);
    return;
  }
  std::weak_ptr<VPSConnection> weak = weak_from_this();
  keepAliveTimer_ = platform::Timer::start(queue_, kKeepAliveInterval, 0, [weak] {
    if (auto self = weak.lock()) self->keepAliveDue();
  });
}

void VPSConnection::keepAliveDue() {
  const double quiet = platform::Clock::monotonicNow() - lastHeard_;
  if (quiet < kKeepAliveInterval && keepAliveTimer_) {
    keepAliveTimer_->setFireTimeInterval(kKeepAliveInterval - quiet);
    return;
  }
  if (phase_ != Phase::connected || pongTimer_) return;
  const uint64_t current = attempt_;
  std::weak_ptr<VPSConnection> weak = weak_from_this();
  pongTimer_ = platform::Timer::start(queue_, kKeepAliveTimeout, 0, [weak, current] {
    auto self = weak.lock();
    if (self && self->attempt_ == current && self->phase_ == Phase::connected) {
      self->fail("the server did not answer the keep-alive", VPSErrorCode::kTimedOut);
    }
  });
  writeFrame(platform::PushPingFrame{nextPingId_++});
}

// Used by stop, fail and the destructor, in phases where only some of these exist, so each is
// tested first and cleared after; a second call does nothing.
void VPSConnection::closeTransport() {
  for (std::shared_ptr<platform::Timer>* timer :
       {&handshakeTimer_, &keepAliveTimer_, &pongTimer_, &retryTimer_, &stableTimer_}) {
    if (*timer) (*timer)->invalidate();
    timer->reset();
  }
  if (connectWatch_) connectWatch_->cancel();
  connectWatch_.reset();
  connecting_.reset();
  if (socket_) socket_->close();
  socket_.reset();
}

void VPSConnection::fail(const std::string& reason, int64_t code) {
  if (phase_ == Phase::stopped) return;
  const bool wasConnected = phase_ == Phase::connected;
  QLLog(kLog, wasConnected ? "Push connection to %@ lost: %@" : "Push connection to %@ failed: %@", serverDescription_,
        reason);
  closeTransport();
  ++attempt_;  // late events of the ended attempt are ignored
  // Open sends are ended before the observer is told of the loss.
  finishOpenSends(code, reason);
  phase_ = Phase::waiting;
  setConnectedState(false);
  scheduleRetry();
}

void VPSConnection::scheduleRetry() {
  // The delay is taken before this failure is counted: the first retry comes at once, the next
  // ones after 1, 2 and 4 seconds.
  const double delay = reconnectDelay(failures_);
  ++failures_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.consecutiveFailures = failures_;
  }
  std::weak_ptr<VPSConnection> weak = weak_from_this();
  retryTimer_ = platform::Timer::start(queue_, delay, 0, [weak] {
    auto self = weak.lock();
    // A stop in the meantime has changed the phase, and the attempt is not made.
    if (self && self->phase_ == Phase::waiting) self->attempt();
  });
}
