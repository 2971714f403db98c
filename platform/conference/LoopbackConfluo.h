#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/conference/Confluo.h"
#include "platform/conference/ConfluoWire.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/ReadSource.h"

namespace platform::conference {

// The conferencing engine of this host: each object owns one UDP socket on 127.0.0.1 and a
// serial queue (its own thread) on which it reads and reports. A call's invite dictionary
// carries the socket's address with the call ID, 32 random key-exchange bytes and a call-info
// blob; a start sends a hello every second until the peer's hello or answer comes (did-start),
// or until 10 seconds passed (did-start with kLDXErrorStartTimedOut); data is one datagram each
// way; a stop tells the peer, and both sides report did-stop. Datagrams from anywhere but the
// call's peer, or for an unknown call, are dropped. Any thread.
class LoopbackConfluo final : public Confluo, public std::enable_shared_from_this<LoopbackConfluo> {
 public:
  static constexpr double kStartTimeout = 10;
  static constexpr double kHelloInterval = 1;
  static constexpr int64_t kLoopbackConnectionType = 1;

  // Null when no socket can be had.
  static std::shared_ptr<LoopbackConfluo> create();
  ~LoopbackConfluo() override;

  uint16_t port() const { return port_; }

  void setDelegate(std::weak_ptr<ConfluoDelegate> delegate) override;
  uint32_t initializeNewCall() override;
  void setPeerCNCallID(const std::optional<std::string>& peerCN, uint32_t callID) override;
  void inviteDictionaryForCallID(uint32_t callID, const std::optional<hvx::ValueDictionary>& remoteInviteDictionary,
                                 double nonCellularCandidateTimeout, InviteDictionaryBlock block,
                                 platform::Queue queue) override;
  void setPeerProtocolVersionForCallID(uint32_t version, uint32_t callID) override;
  bool startConnectionWithCallID(uint32_t callID, const std::optional<hvx::ValueDictionary>& inviteData, bool isCaller,
                                 const std::optional<hvx::ValueDictionary>& relayResponseDict,
                                 bool didOriginateRelayRequest, const VQCapabilities& capabilities,
                                 std::optional<HVXError>* error) override;
  void sendDataForCallID(const hvx::Data& data, uint32_t callID, bool encrypted) override;
  void stopCallID(uint32_t callID) override;
  uint32_t natType() override { return 0; }

  // Handles one datagram as if it came from 127.0.0.1:`fromPort` (the fuzz target's entry).
  void receiveDatagramForTesting(std::span<const uint8_t> bytes, uint32_t fromAddress, uint16_t fromPort);

 private:
  enum class Phase { idle, starting, started, stopped };
  struct Call {
    Phase phase = Phase::idle;
    std::optional<std::string> peerCN;
    uint32_t peerProtocolVersion = 0;
    ConfluoEndpoint peer;
  };

  LoopbackConfluo(int fd, uint16_t port);
  void readDatagrams();
  void receiveDatagram(std::span<const uint8_t> bytes, uint32_t fromAddress, uint16_t fromPort);
  void sendDatagram(const ConfluoEndpoint& peer, ConfluoDatagramType type, uint32_t sourceCallID,
                    const hvx::Data& payload = {});
  void sendHello(uint32_t callID, int remaining);
  void reportStart(uint32_t callID, const std::optional<HVXError>& error);
  void reportStop(uint32_t callID);
  std::shared_ptr<ConfluoDelegate> currentDelegate();

  const int fd_;
  const uint16_t port_;
  platform::Queue queue_;
  std::unique_ptr<platform::ReadSource> source_;
  std::mutex mutex_;
  std::weak_ptr<ConfluoDelegate> delegate_;
  std::map<uint32_t, Call> calls_;
};

// Registers the loopback engine as the library "LudrixServices": its two classes and its key
// symbols, so QLWeakLinkClass and QLWeakLinkSymbol find them. halvixd calls it at start.
void registerLudrixServices();

}  // namespace platform::conference
