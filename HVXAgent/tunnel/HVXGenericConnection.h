#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXServiceStatistics.h"
#include "HVXAgent/tunnel/HVXFlowKeys.h"
#include "HVXAgent/tunnel/HVXHCInfo.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunnel/packets/HVXSRTP.h"
#include "platform/error/HVXError.h"
#include "platform/runtime/Queue.h"

// The bits of HVXGenericConnection::stateFlags; they are only ever added.
enum HVXGenericConnectionStateFlag : int32_t {
  kHVXConnectionOpened = 0x01,
  kHVXConnectionHandlerCalled = 0x02,
  kHVXConnectionControlSent = 0x04,
  kHVXConnectionControlReceived = 0x08,
  kHVXConnectionResetSent = 0x10,
  kHVXConnectionResetReceived = 0x20,
  kHVXConnectionSentPacket = 0x40,
  kHVXConnectionReceivedPacket = 0x80,
};

// One TCP or UDP flow of a paired device's tunnel: the control channel or a data channel. Its
// keys, sockets, compression and encryption state, sequence tracking, counters and the client's
// pending completion. The transport thread's; it may be destroyed on any thread (the only shared
// state it touches then is the retired service statistics, under their lock).
class HVXGenericConnection {
 public:
  using OpenSocketCompletion = HVXUTunController::OpenSocketCompletion;

  // A data flow without tunnel encryption; it takes over its service's retired statistics.
  static std::shared_ptr<HVXGenericConnection> initWithConnectionIDProtocolIsCloudEnabled(
      std::shared_ptr<const HVXGenericConnectionID> connectionID, int32_t protocol, bool isCloudEnabled);
  // A data flow with tunnel encryption and `keyMaterialLength` bytes of secure-random key
  // material; none when the material cannot be made.
  static std::shared_ptr<HVXGenericConnection> initWithConnectionIDProtocolKeyMaterialLengthIsCloudEnabled(
      std::shared_ptr<const HVXGenericConnectionID> connectionID, int32_t protocol, int32_t keyMaterialLength,
      bool isCloudEnabled);
  // The control-channel flow: no identity, no statistics.
  static std::shared_ptr<HVXGenericConnection> initWithAddressPairProtocol(const HVXSockAddrWrapperPair& addressPair,
                                                                            int32_t protocol);

  // Destruction adds the counters to the retired statistics, wipes the key material, releases
  // the ciphers, completes a held open-socket completion with "HVXUTun" 5101, closes the sockets
  // and frees the compression contexts.
  ~HVXGenericConnection();
  HVXGenericConnection(const HVXGenericConnection&) = delete;
  HVXGenericConnection& operator=(const HVXGenericConnection&) = delete;

  const std::string& localConnectionGUID() const { return localConnectionGUID_; }
  std::string remoteConnectionGUID;
  std::string clientID;
  const std::shared_ptr<const HVXGenericConnectionID>& connectionID() const { return connectionID_; }
  std::optional<HVXSockAddrWrapperPair> addressPair;
  int32_t protocol() const { return protocol_; }
  int sd = -1;
  int sdCopy = -1;
  int sdOriginal = -1;
  std::optional<HVXError> connectError;
  bool hasOpenSocketCompletionHandler() const { return static_cast<bool>(openSocketCompletionHandler_); }
  void setOpenSocketCompletionHandler(OpenSocketCompletion handler) { openSocketCompletionHandler_ = std::move(handler); }
  OpenSocketCompletion takeOpenSocketCompletionHandler() { return std::move(openSocketCompletionHandler_); }
  uint32_t firstIncomingSYNSequenceNumber = 0;
  uint32_t expectedNextOutgoingSequenceNumber = 0;
  uint32_t expectedNextIncomingSequenceNumber = 0;
  int32_t stateFlags = 0;
  double creationTime() const { return creationTime_; }
  int64_t priority = 200;
  int64_t socketTrafficClass = 0;
  bool hasMoreData = false;
  double lastSuccessfulSentTime = 0;
  HVXHCInfo& compressionInfo() { return *compressionInfo_; }
  int64_t compressionState = 0;
  bool suspended = false;
  // The main queue until one is set; setting no queue keeps the one there is.
  platform::Queue completionQueue() const { return completionQueue_ ? completionQueue_ : platform::Queue::main(); }
  void setCompletionQueue(platform::Queue queue) {
    if (queue) completionQueue_ = std::move(queue);
  }
  uint32_t uint32Key = 0;
  uint16_t localPortTaken = 0;  // the port-map port this flow holds (0: none); given back on removal
  bool isCloudEnabled = false;
  bool isControlChannel = false;
  bool isDefaultPairedDevice = false;
  HVXSRTPEncryptionState* encryptionState() { return &encryptionState_; }
  bool encryptionEnabled = false;
  int32_t keyMaterialLength() const { return static_cast<int32_t>(localKeyMaterial_.size()); }
  const std::vector<uint8_t>& localKeyMaterial() const { return localKeyMaterial_; }
  // XORs the peer's half into this side's key material in place (as far as both reach).
  void combineKeyMaterial(const std::vector<uint8_t>& peerHalf) {
    for (size_t i = 0; i < peerHalf.size() && i < localKeyMaterial_.size(); ++i) localKeyMaterial_[i] ^= peerHalf[i];
  }
  uint32_t SSRCSend = 0;
  uint32_t SSRCRecv = 0;
  uint16_t seqSendStart = 0;
  uint16_t seqRecvStart = 0;
  uint16_t seqSend = 0;
  int32_t srtpProtocolVersion = 1;
  uint64_t packetsReceived = 0;
  uint64_t packetsSent = 0;
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
  bool checksumFailed = false;

  // "( opened handler-called … )" for the first six bits.
  std::string flagsString() const;
  std::string description() const;

  // Test hook: the next key material cannot be made.
  static void failNextKeyMaterialForTesting();

 private:
  HVXGenericConnection(std::shared_ptr<const HVXGenericConnectionID> connectionID, int32_t protocol);

  std::string localConnectionGUID_;
  std::shared_ptr<const HVXGenericConnectionID> connectionID_;
  int32_t protocol_;
  OpenSocketCompletion openSocketCompletionHandler_;
  double creationTime_;
  std::unique_ptr<HVXHCInfo> compressionInfo_;
  platform::Queue completionQueue_;
  HVXSRTPEncryptionState encryptionState_;
  std::vector<uint8_t> localKeyMaterial_;
};

// The counts of a service's ended flows, under one process-wide lock. Any thread.
std::optional<HVXServiceStatistics> HVXRetiredServiceStatisticsForService(const std::string& service);
void HVXRetiredServiceStatisticsClear();
// A copy of the whole table; and every entry's counters set to 0 (the entries stay).
std::map<std::string, HVXServiceStatistics> HVXRetiredServiceStatisticsCopy();
void HVXRetiredServiceStatisticsZero();
