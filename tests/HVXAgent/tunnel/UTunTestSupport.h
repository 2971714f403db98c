#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkManager.h"
#include "HVXAgent/tunnel/UTunController.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::test::tunnel {

// A link manager that answers as one without links, remembers where it was made and started,
// and reports as connected the devices a test names.
class UTunTestLinkManager final : public ::HVXLinkManager {
 public:
  void start() override {
    ++starts;
    startedOnTransportThread = platform::transportQueue().isCurrent();
  }
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet, const OptionalID&,
                                                            const OptionalID&) override {
    if (packet && !packet->callerOwned) HVXLinkPacketBufferRelease(packet);
    return HVXLinkSendResultNotConnected;
  }
  void flushBufferToDeviceUniqueIDCbuuid(int, const OptionalID&, const OptionalID&) override {}
  void triggerFixedInterfaceLinksDidConnect() override {}
  HVXLinkType currentDefaultDeviceLinkType() const override { return HVXLinkTypeNone; }
  hvx::ValueDictionary copyLinkStatsDict() const override { return {}; }
  void currentLinkTypeAndRATTypeForDeviceID(uint64_t* linkType, uint64_t* ratType, const std::string&) const override {
    if (linkType) *linkType = 0;
    if (ratType) *ratType = 0;
  }
  void startLocalSetup() override {}
  void obliterateConnectionInfo() override {}
  void addPairedDevice(const std::string&) override {}
  void connectPairedDevice(const std::string&) override {}
  void deletePairedDevice(const OptionalID&) override {}
  void setPreferInfraWiFi(bool) override {}
  void setLinkPreferences(const hvx::ValueDictionary&) override {}
  bool isConnectedToDeviceID(const std::string& deviceID) override { return connected.count(deviceID) != 0; }
  void triggerBTCorruptionRecoveryForCBUUID(const std::string&) override {}
  void startLinkForDeviceUniqueIDCbuuid(const OptionalID&, const OptionalID&) override {}
  void stopLinkForDeviceUniqueIDCbuuidDisconnectRZ(const OptionalID&, const OptionalID&, bool) override {}
  void startUDPGlobalLinkForDevice(const std::string&) override {}
  void stopUDPGlobalLinkForDevice(const std::string&) override {}
  void setIsOnPhoneCallForDeviceID(bool, const std::string&) override {}
  void startGlobalLinkForDefaultPairedDevice() override { ++globalLinkStarts; }
  void connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo&) override {}
  void stopGlobalLinkForDefaultPairedDevice() override {}
  void stopGlobalLink(const std::string& deviceOrSessionID) override { stoppedGlobalLinks.push_back(deviceOrSessionID); }
  void connectGlobalLinkSessionInfoConnectReadyHandler(const std::string&, const HVXGlobalLinkSessionInfo&,
                                                       ErrorHandler) override {}
  void disconnectGlobalLinkCompletionHandler(const std::string&, ErrorHandler) override {}
  void setAcceptedRelaySessionRelaySessionIDOptions(const std::string&, const std::string&,
                                                    const hvx::ValueDictionary&) override {}
  void sendSKEDataSkeDataCompletionHandler(const std::string&, const hvx::Data&, ErrorHandler) override {}
  void setDefaultUnderlyingLinkLinkID(const std::string&, int8_t) override {}
  void setPacketNotificationFilterLinkIDUniqueTagIsEnabled(const std::string&, int8_t, uint32_t, bool) override {}
  void dropIPPacketsLinkIDPayloadArray(const std::string&, int8_t, const std::vector<hvx::ValueDictionary>&) override {}
  void updateProtocolQualityOfServiceLinkIDIsGood(const std::string&, int8_t, bool) override {}
  void stopKeepAliveLinkIDs(const std::string&, const std::vector<int8_t>&) override {}
  void currentCellularSignalStrengthSignalRawSignalStrengthSignalGrade(const std::string&, int32_t*, int32_t*,
                                                                       int32_t*) override {}
  void createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string&, const std::string&,
                                                                  DataReadyHandler) override {}
  void processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(const std::string&, const hvx::Data&,
                                                                                 ErrorHandler) override {}
  void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string&, bool, const std::string&,
                                                                      bool) override {}

  int starts = 0;
  bool startedOnTransportThread = false;
  int globalLinkStarts = 0;
  std::vector<std::string> stoppedGlobalLinks;
  std::set<std::string> connected;
};

// The dependencies of a controller under test: the given interfaces, a recording link manager
// (kept in `made`, with whether it was made on the transport thread), and the install kind.
struct UTunTestDependencies {
  std::shared_ptr<UTunTestLinkManager> linkManager = std::make_shared<UTunTestLinkManager>();
  bool madeOnTransportThread = false;
  std::weak_ptr<HVXLinkDelegate> delegate;
  bool internalInstall = true;

  hvx::tunnel::UTunControllerDependencies make(std::shared_ptr<platform::VirtualInterfaceFactory> interfaces) {
    hvx::tunnel::UTunControllerDependencies dependencies;
    dependencies.interfaces = std::move(interfaces);
    dependencies.makeLinkManager = [this](std::weak_ptr<HVXLinkDelegate> given) -> std::shared_ptr<HVXLinkManager> {
      madeOnTransportThread = platform::transportQueue().isCurrent();
      delegate = given;
      return linkManager;
    };
    dependencies.isInternalInstall = [this] { return internalInstall; };
    return dependencies;
  }
};

}  // namespace hvx::test::tunnel
