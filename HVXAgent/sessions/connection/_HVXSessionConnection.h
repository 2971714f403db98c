#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/sessions/connection/_HVXSessionConnectionInfo.h"
#include "platform/conference/Confluo.h"
#include "platform/error/HVXError.h"
#include "platform/runtime/Queue.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx {

class _HVXSessionConnection;

// What a legacy session hears from its conference connection, on the main queue.
class _HVXSessionConnectionDelegate {
 public:
  virtual ~_HVXSessionConnectionDelegate() = default;
  virtual void connectionDidStartError(const std::shared_ptr<_HVXSessionConnection>&, bool /*started*/,
                                       const std::optional<HVXError>&) {}
  virtual void connectionDidStopError(const std::shared_ptr<_HVXSessionConnection>&, const std::optional<HVXError>&) {}
  virtual void connectionReceivedData(const std::shared_ptr<_HVXSessionConnection>&, const hvx::Data&) {}
};

// One legacy session's call over the conferencing engine: this side's connection data, the
// peer's, the start and stop of the call and its data. Every operation returns at once and runs
// on the connection queue in call order; the engine's callbacks move there too; the delegate and
// the connection-data handler are called on the main queue.
class _HVXSessionConnection final : public ConfluoDelegate, public std::enable_shared_from_this<_HVXSessionConnection> {
 public:
  using ConnectionDataHandler =
      std::function<void(const std::optional<hvx::Data>& archive, const std::optional<HVXError>& error)>;
  using ErrorHandler = std::function<void(const std::optional<HVXError>& error)>;

  // With no queue the connection makes its own serial queue. Without the engine library the
  // connection has no engine: nothing it is asked does anything, and no handler is called.
  static std::shared_ptr<_HVXSessionConnection> initWithQueue(std::optional<platform::Queue> queue);
  ~_HVXSessionConnection() override;

  void createConnectionDataHandler(bool requiresWifi, ConnectionDataHandler handler);
  void receivedRemoteConnectionData(const hvx::Data& archive);
  bool startConnectionAsInitiatorPeerProtocolVersionErrorHandler(bool initiator, uint32_t peerProtocolVersion,
                                                                 ErrorHandler errorHandler);
  bool stopConnection();
  void sendData(const std::optional<hvx::Data>& data);

  // Audio and muting are not offered: the setters do nothing and the getters say NO.
  void setAudioEnabled(bool) {}
  void setMuted(bool) {}
  bool getAudioEnabled() const { return false; }
  bool muted() const { return false; }

  uint32_t natType() const;
  int64_t callID() const { return callID_; }
  int64_t connectionType() const { return connType_; }
  int64_t localCell() const { return localCell_; }
  int64_t remoteCell() const { return remoteCell_; }
  bool connectionActive() const { return connectionActive_; }
  bool hasEngine() const { return connection_ != nullptr; }

  // Connection-queue reads of the record list.
  std::shared_ptr<_HVXSessionConnectionInfo> connectionInfoWithState(int64_t state) const;
  std::shared_ptr<_HVXSessionConnectionInfo> connectionInfoForCallID(int64_t callID) const;
  int64_t bestCallID() const;
  const std::vector<std::shared_ptr<_HVXSessionConnectionInfo>>& connectionInfos() const { return connectionInfos_; }
  // Adds a record as the connection would (for tests of the record choice).
  void addConnectionInfoForTesting(std::shared_ptr<_HVXSessionConnectionInfo> info) {
    connectionInfos_.push_back(std::move(info));
  }
  const platform::Queue& connectionQueue() const { return connectionQueue_; }

  std::weak_ptr<_HVXSessionConnectionDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<_HVXSessionConnectionDelegate> delegate) { delegate_ = std::move(delegate); }

  // The engine's 1 (peer above version 1) or 0.
  static uint32_t enginePeerProtocolVersion(uint32_t sessionPeerProtocolVersion) {
    return sessionPeerProtocolVersion > 1 ? 1 : 0;
  }
  // Forgets the resolved engine names, so a test's registry is read again.
  static void resetResolvedEngineForTesting();

  // ---- the engine's callbacks (engine queue) ----
  void conferenceDidReceiveDataForCallID(Confluo&, const hvx::Data& data, uint32_t callID) override;
  void conferenceDidStartSessionWithUserInfo(Confluo&, bool started, const ConfluoUserInfo& userInfo) override;
  void conferenceDidStopWithCallIDError(Confluo&, uint32_t callID, const std::optional<HVXError>& error) override;

 private:
  explicit _HVXSessionConnection(platform::Queue queue);
  std::shared_ptr<_HVXSessionConnectionInfo> newConnectionInfo();
  std::optional<hvx::ValueDictionary> remoteInviteDictionary(const _HVXSessionConnectionInfo& info) const;
  void appendOnce(const std::shared_ptr<_HVXSessionConnectionInfo>& info);
  void inviteDictionaryArrived(const std::shared_ptr<_HVXSessionConnectionInfo>& info,
                               const std::optional<hvx::ValueDictionary>& invite, const std::optional<HVXError>& error,
                               const ConnectionDataHandler& handler);
  void didStart(bool started, const ConfluoUserInfo& userInfo);
  void didStop(uint32_t callID, const std::optional<HVXError>& error);
  std::string recordsDescription() const;

  std::shared_ptr<Confluo> connection_;
  std::vector<std::shared_ptr<_HVXSessionConnectionInfo>> connectionInfos_;
  platform::Queue connectionQueue_;
  std::weak_ptr<_HVXSessionConnectionDelegate> delegate_;
  // Written on the connection queue, read by the session on main.
  std::atomic<int64_t> callID_{0};
  std::atomic<int64_t> connType_{0};
  std::atomic<int64_t> localCell_{0};
  std::atomic<int64_t> remoteCell_{0};
  std::atomic<bool> connectionActive_{false};
  bool connectionEnableAudio_ = false;
};

// This side's common name for a new record: the push identity's, when the process has one.
std::optional<std::string> HVXCopyPushIdentityCommonName();

}  // namespace hvx
