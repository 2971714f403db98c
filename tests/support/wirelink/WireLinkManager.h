#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/api/HVXLinkManager.h"
#include "platform/base/UniqueFd.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::test {

// A link manager for tests of the tunnel: it carries the link packet buffers its controller sends
// to the other end of a wire (one end of a SOCK_SEQPACKET socket pair; the other end belongs to a
// second controller's wire link manager, in this process or in another one) and hands what
// arrives there to its delegate as a packet of the peer. Without a wire it only records. It
// answers scripted send results, and reports connect, disconnect and room on the link when the
// test says so. Everything runs on the transport thread (the test engine's or the real one).
//
// One wire message: a flag byte (bit 0 cloud-enabled, 1 control channel, 2 default paired
// device, 3 flush), then the packet's bytes.
class WireLinkManager final : public ::HVXLinkManager, public std::enable_shared_from_this<WireLinkManager> {
 public:
  // The two ends of a new wire (non-blocking, close-on-exec), or two invalid descriptors.
  static std::pair<hvx::UniqueFd, hvx::UniqueFd> makeWire();

  // `wire` may be invalid (record only). `peerCbuuid`: the Bluetooth identifier the local
  // controller knows the far device by; received packets and events name it.
  WireLinkManager(hvx::UniqueFd wire, std::string peerCbuuid, std::string peerUniqueID = "wire-peer");
  ~WireLinkManager() override;

  void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) { delegate_ = std::move(delegate); }
  // A maker for UTunControllerDependencies::makeLinkManager that hands out this manager.
  std::function<std::shared_ptr<HVXLinkManager>(std::weak_ptr<HVXLinkDelegate>)> maker();

  // ---- the test's side; on the transport thread ----
  struct SentPacket {
    std::vector<uint8_t> bytes;
    bool cloudEnabled = false;
    bool controlChannel = false;
    bool defaultPairedDevice = false;
    bool flush = false;
    HVXLinkSendResult result = HVXLinkSendResultSuccess;
  };
  // Every send, in order, with the answer it got (also those refused).
  const std::vector<SentPacket>& sent() const { return sent_; }
  void clearSent() { sent_.clear(); }
  // Bulk tests keep no copy of each packet.
  void setRecordsSent(bool record) { recordSent_ = record; }
  // Transmit flushes asked for.
  int flushes() const { return flushes_; }
  // The next sends answer these, in order (BufferFull drops the packet; SuccessWait carries it);
  // then sends go on the wire again.
  void scriptResults(std::vector<HVXLinkSendResult> results) { script_.assign(results.begin(), results.end()); }
  // Reports the peer's link as connected or not (isConnectedToDeviceID follows).
  void reportConnected(bool connected);
  // Reports room (or none) on the link.
  void reportSpace(bool available);
  // Packets received from the wire and what the delegate answered for them.
  uint64_t receivedAccepted() const { return receivedAccepted_; }
  uint64_t receivedRefused() const { return receivedRefused_; }
  // The paired-device, global-link and preference calls the owner made, in order ("name args").
  const std::vector<std::string>& calls() const { return calls_; }
  // What copyLinkStatsDict answers (empty until set).
  void setLinkStats(hvx::ValueDictionary stats) { linkStats_ = std::move(stats); }
  // What currentLinkTypeAndRATTypeForDeviceID answers for the device (0 and 0 until set), and
  // whether the last such question came on the transport thread.
  void setLinkInformation(const std::string& deviceID, uint64_t linkType, uint64_t ratType) {
    linkInformation_[deviceID] = {linkType, ratType};
  }
  bool linkInformationAskedOnTransportThread() const { return linkInformationAskedOnTransportThread_; }

  // ---- HVXLinkManager ----
  void start() override;
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet, const OptionalID& deviceUniqueID,
                                                            const OptionalID& cbuuid) override;
  void flushBufferToDeviceUniqueIDCbuuid(int direction, const OptionalID&, const OptionalID&) override;
  bool isConnectedToDeviceID(const std::string& deviceID) override { return connected_ && deviceID == peerCbuuid_; }
  void triggerFixedInterfaceLinksDidConnect() override {}
  HVXLinkType currentDefaultDeviceLinkType() const override { return HVXLinkTypeNone; }
  hvx::ValueDictionary copyLinkStatsDict() const override { return linkStats_; }
  void currentLinkTypeAndRATTypeForDeviceID(uint64_t* linkType, uint64_t* ratType,
                                            const std::string& deviceID) const override;
  void startLocalSetup() override { calls_.push_back("startLocalSetup"); }
  void obliterateConnectionInfo() override { calls_.push_back("obliterateConnectionInfo"); }
  void addPairedDevice(const std::string& id) override { calls_.push_back("addPairedDevice " + id); }
  void connectPairedDevice(const std::string& id) override { calls_.push_back("connectPairedDevice " + id); }
  void deletePairedDevice(const OptionalID& id) override { calls_.push_back("deletePairedDevice " + id.value_or("-")); }
  void setPreferInfraWiFi(bool prefer) override { calls_.push_back(prefer ? "setPreferInfraWiFi YES" : "setPreferInfraWiFi NO"); }
  void setLinkPreferences(const hvx::ValueDictionary&) override { calls_.push_back("setLinkPreferences"); }
  void triggerBTCorruptionRecoveryForCBUUID(const std::string&) override {}
  void startLinkForDeviceUniqueIDCbuuid(const OptionalID&, const OptionalID&) override {}
  void stopLinkForDeviceUniqueIDCbuuidDisconnectRZ(const OptionalID&, const OptionalID&, bool) override {}
  void startUDPGlobalLinkForDevice(const std::string& id) override { calls_.push_back("startUDPGlobalLinkForDevice " + id); }
  void stopUDPGlobalLinkForDevice(const std::string& id) override { calls_.push_back("stopUDPGlobalLinkForDevice " + id); }
  void setIsOnPhoneCallForDeviceID(bool, const std::string&) override {}
  void startGlobalLinkForDefaultPairedDevice() override { calls_.push_back("startGlobalLinkForDefaultPairedDevice"); }
  void connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo&) override {}
  void stopGlobalLinkForDefaultPairedDevice() override { calls_.push_back("stopGlobalLinkForDefaultPairedDevice"); }
  void stopGlobalLink(const std::string& id) override { calls_.push_back("stopGlobalLink " + id); }
  void connectGlobalLinkSessionInfoConnectReadyHandler(const std::string&, const HVXGlobalLinkSessionInfo&,
                                                       ErrorHandler) override {}
  void disconnectGlobalLinkCompletionHandler(const std::string&, ErrorHandler) override {}
  void setAcceptedRelaySessionRelaySessionIDOptions(const std::string&, const std::string&,
                                                    const hvx::ValueDictionary&) override {}
  void sendSKEDataSkeDataCompletionHandler(const std::string&, const hvx::Data&, ErrorHandler) override {}
  void setDefaultUnderlyingLinkLinkID(const std::string& id, int8_t linkID) override {
    calls_.push_back("setDefaultUnderlyingLinkLinkID " + id + " " + std::to_string(linkID));
  }
  void setPacketNotificationFilterLinkIDUniqueTagIsEnabled(const std::string&, int8_t, uint32_t, bool) override {}
  void dropIPPacketsLinkIDPayloadArray(const std::string&, int8_t, const std::vector<hvx::ValueDictionary>&) override {}
  void updateProtocolQualityOfServiceLinkIDIsGood(const std::string&, int8_t, bool) override {}
  void stopKeepAliveLinkIDs(const std::string&, const std::vector<int8_t>&) override {}
  // Answers -70, 3 and 2 for any session.
  void currentCellularSignalStrengthSignalRawSignalStrengthSignalGrade(const std::string&, int32_t* raw, int32_t* strength,
                                                                       int32_t* grade) override {
    *raw = -70;
    *strength = 3;
    *grade = 2;
  }
  void createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string&, const std::string&,
                                                                  DataReadyHandler) override {}
  void processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(const std::string&, const hvx::Data&,
                                                                                 ErrorHandler) override {}
  void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string&, bool, const std::string&,
                                                                      bool) override {}

 private:
  void readWire();
  void wireWritable();

  hvx::UniqueFd wire_;
  const std::string peerCbuuid_;
  const std::string peerUniqueID_;
  std::weak_ptr<HVXLinkDelegate> delegate_;
  bool watching_ = false;
  bool waitingForRoom_ = false;
  bool connected_ = true;
  std::deque<HVXLinkSendResult> script_;
  std::vector<SentPacket> sent_;
  bool recordSent_ = true;
  std::vector<std::string> calls_;
  hvx::ValueDictionary linkStats_;
  std::map<std::string, std::pair<uint64_t, uint64_t>> linkInformation_;
  mutable bool linkInformationAskedOnTransportThread_ = false;
  int flushes_ = 0;
  uint64_t receivedAccepted_ = 0;
  uint64_t receivedRefused_ = 0;
};

}  // namespace hvx::test
