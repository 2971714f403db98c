/*
 * Takes each connection through a challenge, a signed hello and a welcome, and then answers the
 * frames that follow. onFrame records and decodes what arrives and hands it to one handler;
 * replies go back through send. Messages for a device are committed to the store first, then
 * pushed on its open connection, and they leave the store when that device acknowledges them.
 * sessions_ owns the connections by ID, while sessionByToken_ names the one that currently speaks
 * for a token. Callbacks hold a weak pointer to the server and look their session up again by ID,
 * since either may be gone when they run.
 */
#include "tools/hvx-pushd/PushServer.h"

#include <cmath>

#include "platform/crypto/Hex.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/push/PushChallenge.h"
#include "platform/push/PushCodes.h"
#include "platform/push/PushFrameCodec.h"
#include "platform/push/PushFrameLimits.h"
#include "platform/push/PushWebTunnel.h"
#include "platform/runtime/Clock.h"
#include "tools/hvx-pushd/WebTunnelRequests.h"

namespace hvx::pushd {
namespace {

using platform::PushCodes;
using platform::PushFrameLimits;
// The command by which a device asks for its stored messages: handleServerCommand answers the send
// and then drains the send's topic.
constexpr int64_t kPendingOfflineReplyCommand = 160;

std::string shortToken(const hvx::Data& token) { return hvx::truncatedLoggingStringForBytes(token); }

template <typename Frame>
bool is(const platform::PushClientFrame& frame) {
  return std::holds_alternative<Frame>(frame);
}

}  // namespace

// The store and the authority are held by reference, so both must outlive the server; the settings
// are copied. The server must be owned by a shared_ptr before listen or adopt is called, because
// their callbacks are built on weak_from_this.
PushServer::PushServer(PushStore& store, const PushCertificateAuthority& authority, PushServerSettings settings,
                       platform::Queue queue)
    : store_(store), authority_(authority), settings_(settings), queue_(std::move(queue)) {}

// By now the weak pointers in the handlers no longer lock, so closing the connections here cannot
// call back into onClosed and change sessions_ during the loop.
PushServer::~PushServer() {
  for (auto& [id, session] : sessions_) {
    if (session.helloTimer) session.helloTimer->invalidate();
    session.connection->close();
  }
}

// On failure listener_ stays null, which is also why port() then reports 0.
bool PushServer::listen(uint16_t port, std::string* error) {
  std::weak_ptr<PushServer> weak = weak_from_this();
  listener_ = LoopbackListener::start(
      port, queue_,
      [weak](hvx::UniqueFd fd) {
        if (auto self = weak.lock()) self->adopt(std::move(fd));
      },
      error);
  return listener_ != nullptr;
}

// Rounds down to a whole millisecond: 12.3456 seconds becomes 12345.
int64_t PushServer::serverTimeMilliseconds() const {
  return static_cast<int64_t>(std::floor(platform::Clock::unixTimeFromDate(platform::Clock::now()) * 1000.0));
}

// IDs count up and are not reused, so a late callback for a closed connection finds no session
// rather than somebody else's.
void PushServer::adopt(hvx::UniqueFd fd) {
  const uint64_t id = nextConnectionId_++;
  std::weak_ptr<PushServer> weak = weak_from_this();
  platform::PushFrameSocket::Handlers handlers;
  handlers.onFrame = [weak](uint64_t connection, const hvx::ValueDictionary& frame, size_t length) {
    if (auto self = weak.lock()) self->onFrame(connection, frame, length);
  };
  handlers.onClosed = [weak](uint64_t connection, const std::string& reason) {
    if (auto self = weak.lock()) self->onClosed(connection, reason);
  };
  std::shared_ptr<platform::PushFrameSocket> connection =
      platform::PushFrameSocket::start(std::move(fd), id, queue_, std::move(handlers));
  if (!connection) return;
  // The session goes into the map before the limit is checked, because refuse needs one to send
  // its frame on. The new connection is therefore part of the count: with a limit of 256 the 257th
  // is refused.
  Session& session = sessions_[id];
  session.connection = connection;
  if (sessions_.size() > settings_.maxConnections) {
    QLLog("Connection %d refused: %d connections is the most", id, static_cast<int64_t>(settings_.maxConnections));
    return refuse(session, PushCodes::kRefusedServerFull, "the server has no room for another connection");
  }
  // The hello must sign this nonce, so each connection gets its own; a signature recorded on one
  // connection does not answer another's challenge.
  auto nonce = hvx::crypto::secureRandomBytes(PushFrameLimits::kNonceLength);
  if (!nonce) return drop(id, "no random nonce");
  session.nonce = *nonce;
  // The session is looked up by ID when the timer fires, as it may have been erased or welcomed in
  // the meantime. Only an open connection that still has no token is refused.
  session.helloTimer = platform::Timer::start(queue_, settings_.helloTimeoutSeconds, 0, [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    auto found = self->sessions_.find(id);
    if (found != self->sessions_.end() && !found->second.token && found->second.connection->isOpen()) {
      self->refuse(found->second, PushCodes::kRefusedHelloTimeout, "no hello in time");
    }
  });
  send(session, platform::PushChallengeFrame{PushFrameLimits::kProtocolVersion, session.nonce});
}

// Returns false when the connection is closed, the frame cannot be encoded or the socket does not
// take it. push relies on this result to decide whether a message counts as in flight.
bool PushServer::send(Session& session, const platform::PushServerFrame& frame) {
  if (!session.connection->isOpen()) return false;
  hvx::ValueDictionary body = platform::pushFrameDictionary(frame);
  std::string error;
  std::optional<hvx::Data> bytes = platform::encodePushFrame(body, &error);
  if (!bytes) {
    QLWarn("Cannot encode a %s frame for connection %d: %@", platform::pushFrameKindName(frame),
           session.connection->id(), error);
    return false;
  }
  // The log entry is made before the socket is given the bytes, so it shows what the server meant
  // to send, not what arrived. The false marks the outgoing direction; onFrame passes true.
  frames_.add(session.connection->id(), false, session.token, std::move(body), bytes->size());
  return session.connection->send(*bytes);
}

// Closes only after the flush, so that the peer can read the code. The session stays in sessions_
// until drop removes it.
void PushServer::refuse(Session& session, int64_t code, const std::string& reason) {
  QLLog("Connection %d refused (%d): %@", session.connection->id(), code, reason);
  send(session, platform::PushRefusedFrame{code, reason});
  session.connection->closeAfterFlush();
}

// May be called more than once for one connection, for instance by a handler and then by onClosed.
// Once the entry is erased, further calls return at the top.
void PushServer::drop(uint64_t id, const std::string& reason) {
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return;
  Session& session = found->second;
  QLLog("Connection %d of %@ closed: %@", id, session.token ? shortToken(*session.token) : std::string("no token"),
        reason);
  if (session.token) {
    auto mapped = sessionByToken_.find(*session.token);
    // The mapping goes only if it still names this connection. When connection 7 takes over a
    // token from connection 3, a late close of 3 finds 7 here and must leave it, or the device
    // would become unreachable while connected.
    if (mapped != sessionByToken_.end() && mapped->second == id) sessionByToken_.erase(mapped);
  }
  if (session.helloTimer) session.helloTimer->invalidate();
  session.connection->close();
  // Erased on a later turn: a frame handler may still hold the session.
  std::weak_ptr<PushServer> weak = weak_from_this();
  queue_.async([weak, id] {
    if (auto self = weak.lock()) self->sessions_.erase(id);
  });
}

void PushServer::onClosed(uint64_t id, const std::string& reason) { drop(id, reason); }

// Returns null as well for a connection that has closed but whose session still waits to be
// erased. The pointer is good for the current turn of the queue only, because drop erases sessions
// on a later one.
PushServer::Session* PushServer::sessionForToken(const hvx::Data& token) {
  auto mapped = sessionByToken_.find(token);
  if (mapped == sessionByToken_.end()) return nullptr;
  auto found = sessions_.find(mapped->second);
  if (found == sessions_.end() || !found->second.connection->isOpen()) return nullptr;
  return &found->second;
}

PushFaults PushServer::faultsFor(const hvx::Data& token) const {
  auto found = faults_.find(token);
  return found == faults_.end() ? PushFaults() : found->second;
}

// The body is logged before it is decoded, so frames that lead to a drop are on record too. A
// hello is logged without a token, since the session has none yet.
void PushServer::onFrame(uint64_t id, const hvx::ValueDictionary& body, size_t length) {
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return;
  Session& session = found->second;
  frames_.add(id, true, session.token, body, length);
  std::string error;
  std::optional<platform::PushClientFrame> frame = platform::decodePushClientFrame(body, &error);
  if (!frame) return drop(id, "a frame that does not decode: " + error);
  const bool helloExpected = !session.token;
  // One comparison covers both wrong orders: topics before the hello gives true against false, a
  // second hello gives false against true. Past this point the handlers other than handleHello may
  // dereference session.token unchecked.
  if (helloExpected != is<platform::PushHelloFrame>(*frame)) {
    return drop(id, std::string("a ") + platform::pushFrameKindName(*frame) +
                        (helloExpected ? " frame before the hello" : " frame after the welcome"));
  }
  if (const auto* hello = std::get_if<platform::PushHelloFrame>(&*frame)) return handleHello(session, *hello);
  if (const auto* topics = std::get_if<platform::PushTopicsFrame>(&*frame)) return handleTopics(session, *topics);
  if (const auto* sendFrame = std::get_if<platform::PushSendFrame>(&*frame)) return handleSend(session, *sendFrame);
  if (const auto* ack = std::get_if<platform::PushAckFrame>(&*frame)) return handleAck(session, *ack);
  if (const auto* ping = std::get_if<platform::PushPingFrame>(&*frame)) send(session, platform::PushPongFrame{ping->id});
}

// Tries again both when the random source fails and when the token is already stored, and gives up
// after eight attempts.
std::optional<hvx::Data> PushServer::freshToken() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto token = hvx::crypto::secureRandomBytes(PushFrameLimits::kTokenLength);
    if (token && !store_.tokenRecord(*token)) return *token;
  }
  return std::nullopt;
}

// A key keeps the token it was first given. The certificate is made before the record is inserted,
// so a failure on the way leaves nothing in the store.
std::optional<PushStore::TokenRecord> PushServer::tokenForKey(const hvx::Data& publicKey) {
  if (std::optional<PushStore::TokenRecord> known = store_.tokenForPublicKey(publicKey)) return known;
  std::optional<hvx::Data> token = freshToken();
  if (!token) return std::nullopt;
  std::optional<hvx::Data> certificate = authority_.issueDeviceCertificate(publicKey, *token);
  if (!certificate) return std::nullopt;
  PushStore::TokenRecord record{*token, publicKey, *certificate};
  if (!store_.insertToken(record)) {
    QLWarn("Cannot store a new token: %@", store_.lastError());
    return std::nullopt;
  }
  QLLog("Issued token %@ to a new device", shortToken(*token));
  return record;
}

// The checks run in order: version, signature, claimed token, scripted refusal. Nothing is looked
// up or issued for a key until the signature has shown that the device holds it.
void PushServer::handleHello(Session& session, const platform::PushHelloFrame& hello) {
  if (hello.protocolVersion != PushFrameLimits::kProtocolVersion) {
    return refuse(session, PushCodes::kRefusedProtocolVersion, "unsupported protocol version");
  }
  if (!platform::verifyPushChallenge(hello.publicKey, session.nonce, hello.signature)) {
    return refuse(session, PushCodes::kRefusedBadSignature, "the signature does not answer the challenge");
  }
  std::optional<PushStore::TokenRecord> known = store_.tokenForPublicKey(hello.publicKey);
  // A claimed token is refused only if it is stored and is not the one of this key. Say the key
  // owns A: claiming a stored B is refused, while claiming an unknown C is ignored and the welcome
  // carries A. A token registered by the admin has no key and so is refused here as well.
  if (hello.token && (!known || known->token != *hello.token) && store_.tokenRecord(*hello.token)) {
    return refuse(session, PushCodes::kRefusedTokenOfAnotherDevice, "the token belongs to another device");
  }
  std::optional<PushStore::TokenRecord> record = known ? known : tokenForKey(hello.publicKey);
  if (!record) return drop(session.connection->id(), "no token could be issued");
  // Checked before the session is tied to the token, so a scripted refusal leaves an earlier
  // connection of the same device running.
  if (faultsFor(record->token).refuseConnect) {
    return refuse(session, PushCodes::kRefusedByScript, "refused by the admin interface");
  }
  // Must come before the mapping below is written: afterwards sessionForToken would return this
  // very session, and the new connection would be dropped in place of the old.
  if (Session* earlier = sessionForToken(record->token)) drop(earlier->connection->id(), "replaced by a new connection");
  if (session.helloTimer) session.helloTimer->invalidate();
  // Setting the token is what marks the session as welcomed, for onFrame and for the hello timer.
  // Its inFlight set starts empty, so messages left unacknowledged on an earlier connection can be
  // pushed again.
  session.token = record->token;
  sessionByToken_[record->token] = session.connection->id();
  QLLog("Connection %d is the device of %@", session.connection->id(), shortToken(record->token));
  send(session, platform::PushWelcomeFrame{record->token, record->certificate, settings_.maxMessageSize,
                                           settings_.maxLargeMessageSize});
}

// The frame replaces the whole topic set, and only newly added topics are looked up in the store.
// Going from {a, b} to {b, c} checks c alone.
void PushServer::handleTopics(Session& session, const platform::PushTopicsFrame& frame) {
  std::set<std::string> topics(frame.topics.begin(), frame.topics.end());
  std::set<std::string> added;
  for (const std::string& topic : topics) {
    if (!session.topics.count(topic)) added.insert(topic);
  }
  session.topics = std::move(topics);
  for (const std::string& topic : added) {
    for (const PushStore::Message& message : store_.messagesForToken(*session.token, topic)) {
      if (session.inFlight.count(message.id)) continue;
      // One pending frame per topic is enough, however many messages wait. The messages themselves
      // are not pushed here; the device fetches them with the command that leads to drain.
      send(session, platform::PushPendingFrame{topic});
      break;
    }
  }
}

// The flags go into a copy of the body, so the stored message does not carry them. They are set
// only for messages sent by drain.
void PushServer::push(Session& session, const PushStore::Message& message, std::optional<int64_t> storageFlags) {
  hvx::ValueDictionary body = message.message;
  if (storageFlags) body.set(platform::PushFrameKeys::kStorageFlags, *storageFlags);
  // A message that could not be sent is not marked, so a later drain on this connection offers it
  // again.
  if (send(session, platform::PushMessageFrame{static_cast<uint64_t>(message.id), message.topic, std::move(body)})) {
    session.inFlight.insert(message.id);
  }
}

// When the device is away or has not named the topic, nothing happens and the message waits in the
// store. The inFlight check prevents pushing it twice on one connection.
void PushServer::deliverIfListening(const hvx::Data& token, const PushStore::Message& message) {
  Session* session = sessionForToken(token);
  if (session && session->topics.count(message.topic) && !session->inFlight.count(message.id)) {
    push(*session, message, std::nullopt);
  }
}

void PushServer::handleSend(Session& session, const platform::PushSendFrame& frame) {
  // lastSendId starts at 0, so the first send needs an ID of at least 1, and a repeated ID ends
  // the connection instead of storing its messages twice.
  if (frame.id <= session.lastSendId) return drop(session.connection->id(), "send ids must increase");
  session.lastSendId = frame.id;
  const hvx::Data sender = *session.token;
  // Services are asked in the order they were added, and the first that takes the send gets it.
  // This comes before routing, so the size limit passed to routePushSend is not applied to these
  // sends.
  for (const std::shared_ptr<ServerCommandService>& service : services_) {
    if (service->takes(frame.topic, frame.command)) return handleServerCommand(session, frame, service.get());
  }
  const PushFaults senderFaults = faultsFor(sender);
  PushRoute route = routePushSend(frame, sender, serverTimeMilliseconds(), settings_.maxLargeMessageSize);
  if (route.kind == PushRoute::Kind::refused) {
    QLLog("Send %d from %@ refused with %d", frame.id, shortToken(sender), route.code);
    // A refused send gets a result but no accepted frame, and nothing is stored.
    send(session, platform::PushResultFrame{frame.id, route.code});
    return;
  }
  if (route.kind == PushRoute::Kind::serverCommand) return handleServerCommand(session, frame);

  // Decide each target's answer, then store every message taken in one durable transaction
  // before anything is acknowledged.
  std::vector<int64_t> codes;
  std::vector<PushStore::Message> taken;
  // Counts what each target holds, including messages taken earlier in this same send, which the
  // store does not know of yet. With a limit of 1000 and 999 stored, two entries for one token
  // give the first kTaken and the second kStorageFull.
  std::map<hvx::Data, int64_t, TokenOrder> heldNow;
  for (PushRoute::Target& target : route.targets) {
    int64_t code = PushCodes::kTaken;
    const PushFaults targetFaults = faultsFor(target.token);
    // A scripted code comes before the other checks: it answers even for an unknown token, and the
    // message is not stored whatever the code says.
    if (targetFaults.responseCode) {
      code = *targetFaults.responseCode;
    } else if (!store_.tokenRecord(target.token)) {
      code = PushCodes::kUnknownToken;
    } else {
      auto held = heldNow.try_emplace(target.token, store_.messageCount(target.token)).first;
      if (held->second >= settings_.maxStoredPerToken) {
        code = PushCodes::kStorageFull;
      } else {
        ++held->second;
        // The ID is 0 until the store assigns one. The body is moved out of the target, but its
        // token stays, as the responses below need it.
        taken.push_back(PushStore::Message{0, target.token, frame.topic, std::move(target.message)});
      }
    }
    // Exactly one code is added per target, so codes and route.targets share their indexes; taken
    // may be shorter.
    codes.push_back(code);
  }
  // All messages are stored or none are. If no target was taken, the result is an empty list, not
  // a failure.
  std::optional<std::vector<int64_t>> ids = store_.storeMessages(taken);
  if (!ids) {
    QLWarn("Cannot store the messages of send %d: %@", frame.id, store_.lastError());
    send(session, platform::PushResultFrame{frame.id, PushCodes::kStoreFailed});
    return;
  }
  QLLog("Send %d from %@ on %@ to %d tokens, %d taken", frame.id, shortToken(sender), frame.topic,
        static_cast<int64_t>(route.targets.size()), static_cast<int64_t>(taken.size()));
  // Sent only after the commit, so an accepted send survives a restart of the server.
  if (!senderFaults.withholdAcceptance) send(session, platform::PushAcceptedFrame{frame.id});
  for (size_t i = 0; i < taken.size(); ++i) {
    // The store returns the IDs in the order of taken. The ID must be set before delivery, because
    // the device acknowledges by it.
    taken[i].id = (*ids)[i];
    deliverIfListening(taken[i].token, taken[i]);
  }
  // The messages are already stored and delivered here, so the sender loses its answers but the
  // recipients lose nothing.
  if (senderFaults.dropConnection) return drop(session.connection->id(), "dropped by the admin interface");
  bool withheld = false;
  for (size_t i = 0; i < route.targets.size(); ++i) {
    // A withheld response also holds back the final result, while the responses of the other
    // targets still go out.
    if (faultsFor(route.targets[i].token).withholdResponse) {
      withheld = true;
      continue;
    }
    send(session, platform::PushResponseFrame{frame.id, route.targets[i].token, codes[i]});
  }
  if (withheld) return;
  // A send to one target repeats that target's code as its result. A fan-out ends with kTaken even
  // if some targets failed; their own responses carry the codes.
  const int64_t result = route.kind == PushRoute::Kind::single ? codes.front() : PushCodes::kTaken;
  send(session, platform::PushResultFrame{frame.id, result});
}

void PushServer::addServerCommandService(std::shared_ptr<ServerCommandService> service) {
  services_.push_back(std::move(service));
}

// Without a service, the command is answered here: web-tunnel requests go to handleWebTunnel, and
// others are answered as taken at once.
void PushServer::handleServerCommand(Session& session, const platform::PushSendFrame& frame,
                                     ServerCommandService* service) {
  const PushFaults faults = faultsFor(*session.token);
  if (!faults.withholdAcceptance) send(session, platform::PushAcceptedFrame{frame.id});
  if (faults.dropConnection) return drop(session.connection->id(), "dropped by the admin interface");
  if (service) {
    // The answer may come later, after the connection went: it is found again by its ID.
    const hvx::Data sender = *session.token;
    const uint64_t connection = session.connection->id();
    // Finds the shared pointer that belongs to the raw one, so that the callback keeps the service
    // alive until its answer comes.
    std::shared_ptr<ServerCommandService> held;
    for (const std::shared_ptr<ServerCommandService>& added : services_) {
      if (added.get() == service) held = added;
    }
    std::weak_ptr<PushServer> weak = weak_from_this();
    // The sender and the frame are captured by value, since the session and the decoded frame may
    // be gone when the answer arrives.
    service->resultLater(*this, sender, frame,
                         [weak, held, sender, connection, frame](ServerCommandService::Answer answer) {
                           std::shared_ptr<PushServer> self = weak.lock();
                           if (!self || !held) return;
                           auto found = self->sessions_.find(connection);
                           if (found != self->sessions_.end() && found->second.connection->isOpen()) {
                             self->send(found->second,
                                        platform::PushResultFrame{frame.id, answer.code, std::move(answer.response)});
                           }
                           // Runs after the result is sent, and also when the connection has gone:
                           // losing the sender does not cancel the command.
                           held->handle(*self, sender, frame);
                         });
    return;
  }
  // Branches off before the general result below, because a web-tunnel send gets its result from
  // the request it wraps.
  if (frame.command == platform::PushWebTunnel::kCommand) return handleWebTunnel(session, frame, faults);
  // The result goes out before drain starts, so the device sees its request answered before the
  // first stored message.
  send(session, platform::PushResultFrame{frame.id, PushCodes::kTaken});
  if (frame.command == kPendingOfflineReplyCommand) return drain(session, frame.topic);
  QLLog("Server command %d on %@ from %@ answered 0", frame.command, frame.topic, shortToken(*session.token));
}

void PushServer::handleWebTunnel(Session& session, const platform::PushSendFrame& frame, const PushFaults& faults) {
  const std::string from = shortToken(*session.token);
  // Withholding wins over a scripted result code when both are set. In either case the wrapped
  // request is not made.
  if (faults.withholdTunnel) {
    QLLog("Web-tunnel request %d from %@ withheld by the admin interface", frame.id, from);
    return;
  }
  if (faults.tunnelResultCode) {
    QLLog("Web-tunnel request %d from %@ answered %d by the admin interface", frame.id, from, *faults.tunnelResultCode);
    send(session, platform::PushResultFrame{frame.id, *faults.tunnelResultCode});
    return;
  }
  std::string error;
  std::optional<WebTunnelRequest> request = readWebTunnelRequest(frame, &error);
  if (!request) {
    QLLog("Web-tunnel request %d from %@ refused: %@", frame.id, from, error);
    send(session, platform::PushResultFrame{frame.id, platform::PushWebTunnel::kMalformedRequest});
    return;
  }
  QLLog("Web-tunnel request %d from %@ to %@%@", frame.id, from, request->origin, request->target);
  // The wrapped request may take seconds: it is made off the server's queue, and its answer
  // comes back to the connection that sent it, when that is still there.
  std::weak_ptr<PushServer> weak = weak_from_this();
  const uint64_t connection = session.connection->id();
  // The worker gets its own copies of the ID and the queue and owns the request, so it touches no
  // server state. sessions_ is read only after the hop back to the server's queue.
  platform::Queue::global().async([weak, connection, id = frame.id, request = std::move(*request), queue = queue_] {
    std::optional<hvx::ValueDictionary> answer = makeWebTunnelRequest(request);
    queue.async([weak, connection, id, answer = std::move(answer)] {
      std::shared_ptr<PushServer> self = weak.lock();
      if (!self) return;
      auto found = self->sessions_.find(connection);
      if (found == self->sessions_.end()) return;
      // No answer to the wrapped request still yields a result frame, so the sender is not left
      // waiting.
      if (!answer) {
        QLLog("Web-tunnel request %d got no answer", id);
        self->send(found->second, platform::PushResultFrame{id, platform::PushWebTunnel::kNoAnswer});
        return;
      }
      self->send(found->second, platform::PushResultFrame{id, platform::PushCodes::kTaken, std::move(answer)});
    });
  });
}

// Pushes what is stored for the topic, oldest first, except messages already in flight on this
// connection. If those are the only ones left, the device is told that nothing is stored.
void PushServer::drain(Session& session, const std::string& topic) {
  std::vector<PushStore::Message> waiting;
  for (PushStore::Message& message : store_.messagesForToken(*session.token, topic)) {
    if (!session.inFlight.count(message.id)) waiting.push_back(std::move(message));
  }
  QLLog("Storage request of %@ for %@: %d messages", shortToken(*session.token), topic,
        static_cast<int64_t>(waiting.size()));
  if (waiting.empty()) {
    send(session, platform::PushNothingStoredFrame{topic});
    return;
  }
  for (size_t i = 0; i < waiting.size(); ++i) {
    // The last message carries 3 and those before it carry 1: three messages go out with 1, 1, 3,
    // and a lone one with 3.
    const int64_t flags = i + 1 == waiting.size() ? 3 : 1;
    push(session, waiting[i], flags);
  }
}

// The in-flight mark is cleared first, whatever the store says. The token is part of the removal,
// so a device can remove only its own messages.
void PushServer::handleAck(Session& session, const platform::PushAckFrame& ack) {
  const auto id = static_cast<int64_t>(ack.id);
  session.inFlight.erase(id);
  // An ID above the signed 64-bit range turns negative in the cast and stops at this test.
  // Acknowledging the same message twice ends in the log line, as the second call removes no row.
  if (id > 0 && store_.removeMessage(*session.token, id)) return;
  QLLog("Acknowledgement of %d from %@ names no message it holds", id, shortToken(*session.token));
}

// ---- admin operations ----

hvx::ValueDictionary PushServer::status() const {
  // The count covers sessions that have not said hello yet and dropped ones that still wait to be
  // erased.
  return {{"pushPort", static_cast<int64_t>(port())},
          {"connections", static_cast<int64_t>(sessions_.size())},
          {"maxMessageSize", settings_.maxMessageSize},
          {"maxLargeMessageSize", settings_.maxLargeMessageSize}};
}

hvx::Value::Array PushServer::devices() {
  hvx::Value::Array out;
  for (const PushStore::TokenRecord& record : store_.tokens()) {
    hvx::ValueDictionary device;
    device.set("token", hvx::crypto::hexString(record.token));
    if (record.publicKey) device.set("publicKey", hvx::crypto::hexString(*record.publicKey));
    // A record without a public key can only come from registerToken, since tokenForKey always
    // stores one.
    device.set("registeredByAdmin", !record.publicKey.has_value());
    const Session* session = sessionForToken(record.token);
    device.set("connected", session != nullptr);
    hvx::Value::Array topics;
    if (session) {
      for (const std::string& topic : session->topics) topics.emplace_back(topic);
    }
    device.set("topics", hvx::Value(std::move(topics)));
    device.set("stored", store_.messageCount(record.token));
    out.emplace_back(std::move(device));
  }
  return out;
}

// The record gets no key and an empty certificate. No hello can claim the token later, so its
// messages stay until they are removed by other means than an acknowledgement.
std::optional<hvx::Data> PushServer::registerToken() {
  std::optional<hvx::Data> token = freshToken();
  if (!token || !store_.insertToken(PushStore::TokenRecord{*token, std::nullopt, {}})) return std::nullopt;
  QLLog("Registered token %@ for a device that is not connected", shortToken(*token));
  return token;
}

// Follows the same path as a routed send: check the token, check the limit, store, then deliver.
// Of the server's own entries only the time is added to the message, and `id` is written only when
// the outcome is stored.
PushServer::InjectOutcome PushServer::injectPush(const hvx::Data& token, const std::string& topic,
                                                 hvx::ValueDictionary message, int64_t* id) {
  if (!store_.tokenRecord(token)) return InjectOutcome::unknownToken;
  if (store_.messageCount(token) >= settings_.maxStoredPerToken) return InjectOutcome::storageFull;
  message.set(platform::PushFrameKeys::kServerTime, serverTimeMilliseconds());
  PushStore::Message stored{0, token, topic, std::move(message)};
  std::optional<std::vector<int64_t>> ids = store_.storeMessages({stored});
  if (!ids) return InjectOutcome::failed;
  stored.id = ids->front();
  *id = stored.id;
  QLLog("Injected message %d for %@ on %@", stored.id, shortToken(token), topic);
  deliverIfListening(token, stored);
  return InjectOutcome::stored;
}

// Without a token the messages of all devices are listed. Reading them here does not mark them in
// flight or remove them.
hvx::Value::Array PushServer::storedMessages(const std::optional<hvx::Data>& token) {
  hvx::Value::Array out;
  for (PushStore::Message& message : token ? store_.messagesForToken(*token) : store_.allMessages()) {
    out.emplace_back(hvx::ValueDictionary{{"id", message.id},
                                          {"token", hvx::crypto::hexString(message.token)},
                                          {"topic", message.topic},
                                          {"message", std::move(message.message)}});
  }
  return out;
}

// Replaces the earlier faults of the token as a whole. An empty set erases the entry, so faults()
// lists only tokens with something scripted; the token itself need not be known.
void PushServer::setFaults(const hvx::Data& token, const PushFaults& faults) {
  if (faults.empty()) {
    faults_.erase(token);
  } else {
    faults_[token] = faults;
  }
}

hvx::Value::Array PushServer::faults() const {
  hvx::Value::Array out;
  for (const auto& [token, faults] : faults_) {
    hvx::ValueDictionary entry = faults.dictionary();
    entry.set("token", hvx::crypto::hexString(token));
    out.emplace_back(std::move(entry));
  }
  return out;
}

// Ends only the connection. The token and its messages stay in the store, and the device may
// connect again.
bool PushServer::disconnect(const hvx::Data& token) {
  Session* session = sessionForToken(token);
  if (!session) return false;
  drop(session->connection->id(), "disconnected by the admin interface");
  return true;
}

}  // namespace hvx::pushd
