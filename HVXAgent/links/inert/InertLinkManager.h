/*
 * Declares a link manager without fields and the factory that hands it out. Operations that owe
 * nothing have empty bodies here, queries return the values of a manager without links, and those
 * with a packet to release or an error to deliver are defined out of line. With no state, nothing
 * a call does shows in a later one: adding a paired device and then asking whether it is connected
 * still gives false.
 */
#pragma once

#include <memory>

#include "HVXAgent/links/api/HVXLinkManager.h"

namespace hvx::links {

// Stands in for the link manager until it is built: it answers as a link manager without any
// link. Sends answer HVXLinkSendResultNotConnected and release the buffer (unless caller-owned);
// each operation with a handler calls it once with its "no such link" error (8006), where the
// real manager would, in the same way (posted to the main queue, or at once for the key-exchange
// data); everything else does nothing. Transport thread, like the real one.
class InertLinkManager final : public ::HVXLinkManager {
 public:
  // No other method depends on this having run, so a call made before start gets the same answer
  // as one made after it.
  void start() override;
  // The answer is the same for each device and cbuuid, so sending again to this object cannot
  // succeed.
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet, const OptionalID& deviceUniqueID,
                                                            const OptionalID& cbuuid) override;
  // There is nothing to flush, because a send never queues its packet.
  void flushBufferToDeviceUniqueIDCbuuid(int, const OptionalID&, const OptionalID&) override {}
  void triggerFixedInterfaceLinksDidConnect() override {}
  HVXLinkType currentDefaultDeviceLinkType() const override { return HVXLinkTypeNone; }
  // The dictionary is empty, not filled with zeros, so a reader has to cope with missing keys.
  hvx::ValueDictionary copyLinkStatsDict() const override { return {}; }
  void currentLinkTypeAndRATTypeForDeviceID(uint64_t* linkType, uint64_t* ratType, const std::string&) const override {
    // Either pointer may be null when the caller wants only the other value. A pointer that is
    // given is overwritten with 0, so a stale type from an earlier query does not survive.
    if (linkType) *linkType = 0;
    if (ratType) *ratType = 0;
  }

  void startLocalSetup() override {}
  void obliterateConnectionInfo() override {}
  void addPairedDevice(const std::string&) override {}
  void connectPairedDevice(const std::string&) override {}
  // Pairings are not remembered, so deleting a device needs no earlier add and has the same lack
  // of effect for a known ID, an unknown one or none.
  void deletePairedDevice(const OptionalID&) override {}
  void setPreferInfraWiFi(bool) override {}
  void setLinkPreferences(const hvx::ValueDictionary&) override {}
  // Stays false even right after connectPairedDevice, so code that polls for the connection needs
  // its own way out.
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

  void connectGlobalLinkSessionInfoConnectReadyHandler(const std::string& sessionID,
                                                       const HVXGlobalLinkSessionInfo& sessionInfo,
                                                       ErrorHandler connectReadyHandler) override;
  // The handler is dropped without being called, so nothing may wait on it to learn that the
  // disconnect is over.
  void disconnectGlobalLinkCompletionHandler(const std::string&, ErrorHandler) override {}
  void setAcceptedRelaySessionRelaySessionIDOptions(const std::string&, const std::string&,
                                                    const hvx::ValueDictionary&) override {}
  void sendSKEDataSkeDataCompletionHandler(const std::string& sessionID, const hvx::Data& skeData,
                                           ErrorHandler completionHandler) override;
  void setDefaultUnderlyingLinkLinkID(const std::string&, int8_t) override {}
  void setPacketNotificationFilterLinkIDUniqueTagIsEnabled(const std::string&, int8_t, uint32_t, bool) override {}
  void dropIPPacketsLinkIDPayloadArray(const std::string&, int8_t, const std::vector<hvx::ValueDictionary>&) override {}
  void updateProtocolQualityOfServiceLinkIDIsGood(const std::string&, int8_t, bool) override {}
  void stopKeepAliveLinkIDs(const std::string&, const std::vector<int8_t>&) override {}
  // Leaves the three out pointers unwritten, in contrast to currentLinkTypeAndRATTypeForDeviceID,
  // so the caller must set its variables beforehand.
  void currentCellularSignalStrengthSignalRawSignalStrengthSignalGrade(const std::string&, int32_t*, int32_t*,
                                                                       int32_t*) override {}

  // The handler receives no connection data, only the error, and gets it from a block on the main
  // queue.
  void createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string& deviceID,
                                                                  const std::string& localPartyID,
                                                                  DataReadyHandler dataReadyHandler) override;
  void processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
      const std::string& deviceID, const hvx::Data& remoteConnectionData, ErrorHandler completionHandler) override;
  void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string&, bool, const std::string&,
                                                                      bool) override {}
};

// Makes inert link managers.
class InertLinkManagerFactory final : public ::HVXLinkManagerFactory {
 public:
  // The delegate is ignored and not held, so it receives no link events from the object returned.
  // Each call makes a new manager owned by the caller: two calls with the same delegate give two
  // separate objects.
  std::shared_ptr<HVXLinkManager> linkManagerWithDelegate(std::weak_ptr<HVXLinkDelegate>) override {
    return std::make_shared<InertLinkManager>();
  }
};

}  // namespace hvx::links
