#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/push/PushFrameSocket.h"
#include "platform/push/PushFrames.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"
#include "tools/hvx-pushd/FrameLog.h"
#include "tools/hvx-pushd/LoopbackListener.h"
#include "tools/hvx-pushd/PushCertificateAuthority.h"
#include "tools/hvx-pushd/PushFaults.h"
#include "tools/hvx-pushd/PushRouting.h"
#include "tools/hvx-pushd/PushStore.h"
#include "tools/hvx-pushd/ServerCommandService.h"

namespace hvx::pushd {

// Orders tokens for the server's maps (by length, then bytes).
struct TokenOrder {
  bool operator()(const hvx::Data& a, const hvx::Data& b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
};

struct PushServerSettings {
  int64_t maxMessageSize = 4096;
  int64_t maxLargeMessageSize = 16384;
  size_t maxConnections = 256;
  int64_t maxStoredPerToken = 1000;
  double helloTimeoutSeconds = 10;
};

// The push server: identifies devices by the key that signs their challenge, gives each a
// token and a certificate, routes sends by their bodies, stores every message until its
// recipient acknowledges it, and answers each send (docs/formats.md, "Push service"). Everything
// runs on the one queue it was made with; the admin operations must be called there too.
class PushServer : public std::enable_shared_from_this<PushServer> {
 public:
  PushServer(PushStore& store, const PushCertificateAuthority& authority, PushServerSettings settings,
             platform::Queue queue);
  ~PushServer();

  // Listens on 127.0.0.1:`port` (0: any free port). False with `error` set on failure.
  bool listen(uint16_t port, std::string* error);
  uint16_t port() const { return listener_ ? listener_->port() : 0; }
  // Takes over an accepted connection (the listener's path, and tests').
  void adopt(hvx::UniqueFd fd);
  // Adds a service that takes the sends it names before they are routed.
  void addServerCommandService(std::shared_ptr<ServerCommandService> service);
  const platform::Queue& queue() const { return queue_; }
  // True for a token this server issued or registered.
  bool knowsToken(const hvx::Data& token) { return store_.tokenRecord(token).has_value(); }
  PushFaults faultsFor(const hvx::Data& token) const;
  // The time the server stamps under "e": integer milliseconds since 1970.
  int64_t serverTimeMilliseconds() const;

  // ---- admin operations ----
  enum class InjectOutcome { stored, unknownToken, storageFull, failed };
  hvx::ValueDictionary status() const;
  hvx::Value::Array devices();
  std::optional<hvx::Data> registerToken();
  InjectOutcome injectPush(const hvx::Data& token, const std::string& topic, hvx::ValueDictionary message, int64_t* id);
  hvx::Value::Array storedMessages(const std::optional<hvx::Data>& token);
  const FrameLog& frames() const { return frames_; }
  void setFaults(const hvx::Data& token, const PushFaults& faults);
  hvx::Value::Array faults() const;
  bool disconnect(const hvx::Data& token);

 private:
  struct Session {
    std::shared_ptr<platform::PushFrameSocket> connection;
    hvx::Data nonce;
    std::optional<hvx::Data> token;  // set once the hello is accepted
    std::set<std::string> topics;
    std::set<int64_t> inFlight;  // stored messages pushed on this connection and not acknowledged
    uint64_t lastSendId = 0;
    std::shared_ptr<platform::Timer> helloTimer;
  };

  void onFrame(uint64_t id, const hvx::ValueDictionary& frame, size_t length);
  void onClosed(uint64_t id, const std::string& reason);
  void handleHello(Session& session, const platform::PushHelloFrame& hello);
  void handleTopics(Session& session, const platform::PushTopicsFrame& topics);
  void handleSend(Session& session, const platform::PushSendFrame& send);
  void handleAck(Session& session, const platform::PushAckFrame& ack);
  void handleServerCommand(Session& session, const platform::PushSendFrame& send,
                           ServerCommandService* service = nullptr);
  // Makes the HTTP request a web-tunnel send wraps and answers with its outcome.
  void handleWebTunnel(Session& session, const platform::PushSendFrame& send, const PushFaults& faults);
  void drain(Session& session, const std::string& topic);
  // Pushes a stored message to the token's connection when it is there with the topic.
  void deliverIfListening(const hvx::Data& token, const PushStore::Message& message);
  void push(Session& session, const PushStore::Message& message, std::optional<int64_t> storageFlags);

  bool send(Session& session, const platform::PushServerFrame& frame);
  void refuse(Session& session, int64_t code, const std::string& reason);
  void drop(uint64_t id, const std::string& reason);
  Session* sessionForToken(const hvx::Data& token);
  std::optional<PushStore::TokenRecord> tokenForKey(const hvx::Data& publicKey);
  std::optional<hvx::Data> freshToken();

  PushStore& store_;
  const PushCertificateAuthority& authority_;
  const PushServerSettings settings_;
  platform::Queue queue_;
  std::unique_ptr<LoopbackListener> listener_;
  std::map<uint64_t, Session> sessions_;
  std::map<hvx::Data, uint64_t, TokenOrder> sessionByToken_;
  std::map<hvx::Data, PushFaults, TokenOrder> faults_;
  std::vector<std::shared_ptr<ServerCommandService>> services_;
  FrameLog frames_;
  uint64_t nextConnectionId_ = 1;
};

}  // namespace hvx::pushd
