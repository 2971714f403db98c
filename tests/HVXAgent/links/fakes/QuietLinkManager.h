// A link manager with no links that does nothing: a send releases its buffer (unless the caller
// owns it) and answers "not connected", queries answer none. The base of the fakes of tests that
// record one or two calls and override just those.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkManager.h"

namespace hvx::links::testing {

class QuietLinkManager : public ::HVXLinkManager {
 public:
  void start() override {}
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
  bool isConnectedToDeviceID(const std::string&) override { return false; }
  void triggerBTCorruptionRecoveryForCBUUID(const std::string&) override {}
  void startLinkForDeviceUniqueIDCbuuid(const OptionalID&, const OptionalID&) override {}
  void stopLinkForDeviceUniqueIDCbuuidDisconnectRZ(const OptionalID&, const OptionalID&, bool) override {}
  void startUDPGlobalLinkForDevice(const std::string&) override {}
  void stopUDPGlobalLinkForDevice(const std::string&) override {}
  void setIsOnPhoneCallForDeviceID(bool, const std::string&) override {}
  void startGlobalLinkForDefaultPairedDevice() override {}
  void connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo&) override {}
  void stopGlobalLinkForDefaultPairedDevice() override {}
  void stopGlobalLink(const std::string&) override {}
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
};

}  // namespace hvx::links::testing
