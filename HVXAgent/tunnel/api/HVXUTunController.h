#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXGlobalLinkSessionInfo.h"
#include "HVXAgent/links/api/HVXLinkManager.h"
#include "HVXAgent/tunneldelivery/api/HVXServiceStatistics.h"
#include "platform/base/UniqueFunction.h"
#include "platform/error/HVXError.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/foundation/HVXNTPTimeOffset.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/instances/SharedInstance.h"
#include "platform/runtime/Queue.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// The tunnel's error domain and the code its opens answer when no device record can be made.
inline constexpr const char* kHVXUTunErrorDomain = "HVXUTun";
inline constexpr int64_t kHVXUTunErrorUnableToCreateDevice = 5201;

// The paired-device tunnel controller: the virtual interface and the client connections over it.
// Created during the daemon's synchronous start-up; its work runs on the transport thread.
//
// The operations with a body here answer as a controller with no device and no link manager
// does; each one-result completion is still called once (on the queue named), except
// disconnectGlobalLinkCompletionHandler, whose completion only a session's global link calls.
class HVXUTunController : public hvx::SharedInstance<HVXUTunController> {
 public:
  virtual ~HVXUTunController() = default;

  using OptionalID = std::optional<std::string>;
  using UUIDBytes = std::array<uint8_t, 16>;
  // The peer's control-channel version, capability flags, instance ID and service minimum
  // compatibility version, then the socket (-1 on failure, the receiver's on success) and the
  // error (none on success).
  using OpenSocketCompletion =
      hvx::UniqueFunction<void(const std::optional<std::string>& controlChannelVersion, uint64_t capabilityFlags,
                               const std::optional<UUIDBytes>& instanceID, uint16_t serviceMinCompatibilityVersion,
                               int socket, const std::optional<HVXError>& error)>;
  // The flow's packets sent, bytes sent, packets received and bytes received (0 without a flow).
  using CloseSocketCompletion = hvx::UniqueFunction<void(uint64_t packetsSent, uint64_t bytesSent,
                                                         uint64_t packetsReceived, uint64_t bytesReceived)>;
  using ErrorHandler = HVXLinkManager::ErrorHandler;
  using DataReadyHandler = HVXLinkManager::DataReadyHandler;
  // The link type and the radio access technology type of the device's current link.
  using LinkInformationHandler = hvx::UniqueFunction<void(int64_t linkType, int64_t ratType)>;
  // Service name → {"localDeliveryQueueStatMessageCount", "localDeliveryQueueStatBytes"}.
  using PerServiceQueueStatistics = std::map<std::string, hvx::ValueDictionary>;

  // Posts the reload of the controller's settings to the transport thread and returns at once.
  // Any thread.
  virtual void reloadSettings() = 0;
  // On the transport thread, removes (and closes) every connection opened for the client; an
  // unknown client is logged and ignored. Returns at once. Any thread.
  virtual void cleanupSocketsForClient(const std::string& listenerID) = 0;
  // On the transport thread, drops the device's tunnel state and stops its global link. Returns
  // at once. Any thread.
  virtual void stopGlobalLink(const std::string& deviceID) = 0;
  // On the transport thread, has the link manager start the default paired device's global
  // link. Returns at once. Any thread.
  virtual void startGlobalLinkForDefaultPairedDevice() = 0;

  // The statistics of each service (of `services`; every service when empty) towards the device
  // `deviceID`, by service name; empty, with the log line "%s: invalid arguments", when the
  // identifier is empty. Runs synchronously on the transport thread; may be called from the
  // main queue. The default answers as a controller with no connections does: empty.
  virtual std::map<std::string, HVXServiceStatistics> perServiceDataTransferredForDeviceServices(
      const std::string& /*deviceID*/, const std::vector<std::string>& /*services*/) {
    return {};
  }

  // ---- the pairing flow: adding, connecting, switching and removing the paired device ----
  // Each posts its work to the transport thread and returns at once; any thread. The defaults
  // answer as a controller with no interface does: nothing to do.
  // Local set-up with a newly added paired device begins.
  virtual void startLocalSetup() {}
  // The paired device of the Bluetooth identifier gets (or keeps) its tunnel.
  virtual void addPairedDevice(const std::string& /*cbuuid*/) {}
  // Brings the connection to the paired device of the Bluetooth identifier up.
  virtual void connectPairedDevice(const std::string& /*cbuuid*/) {}
  // Drops the tunnel of the paired device of the Bluetooth identifier.
  virtual void deletePairedDevice(const std::string& /*cbuuid*/) {}
  // Forgets every connection detail of the paired device (addresses, ports, links).
  virtual void obliterateConnectionInfo() {}
  // Ends the encryption of the device's control channel (no Bluetooth identifier: whatever the
  // device's is).
  virtual void tearDownEncryptionForDeviceUniqueIDCbuuid(const std::string& /*deviceUniqueID*/,
                                                        const std::optional<std::string>& /*cbuuid*/) {}
  // obliterateConnectionInfo, then `completion` once, posted to `completionQueue`, with whether the
  // connection details could be forgotten (false: the controller has no link manager to forget
  // them). The default has nothing to forget and posts true at once.
  using ObliterationCompletion = std::function<void(bool obliterated)>;
  virtual void obliterateConnectionInfoWithCompletionBlockCompletionQueue(ObliterationCompletion completion,
                                                                          platform::Queue completionQueue) {
    if (completion) completionQueue.async([completion = std::move(completion)] { completion(true); });
  }

  // The same, for callers already on the transport thread.
  virtual std::map<std::string, HVXServiceStatistics> onTransportThread_PerServiceDataTransferredForDeviceServices(
      const std::string& /*deviceID*/, const std::vector<std::string>& /*services*/) {
    return {};
  }

  // ---- the socket API (any thread; the work runs on the transport thread) ----
  // Opens a flow named by `options` towards the device of HVXOpenSocketOptionCBUUIDKey and calls
  // `completion` once on `queue` (the main queue when empty). Default: socket -1 and error 5201.
  virtual void openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options, platform::Queue queue,
                                                           OpenSocketCompletion completion);
  virtual void closeSocketWithOptions(const hvx::ValueDictionary& /*options*/) {}
  // Closes the flow and calls `completion` once on `queue` (a global queue when empty) with its
  // counters. Default: four zeros.
  virtual void closeSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options, platform::Queue queue,
                                                            CloseSocketCompletion completion);
  virtual void suspendSocketWithOptions(const hvx::ValueDictionary& /*options*/) {}
  virtual void resumeSocketWithOptions(const hvx::ValueDictionary& /*options*/) {}
  // The control-channel version the device announced in its Hello; none before. Any thread.
  virtual std::optional<std::string> controlChannelVersionForCbuuid(const std::string& /*cbuuid*/) {
    return std::nullopt;
  }

  // ---- OTR negotiation over the default paired device's control channel ----
  // Default (no connected link): "Drop OTR negotiation message for %@, link is not connected.".
  virtual void sendOTRNegotiationMessageNegotiationCountNegotiationData(const std::string& token,
                                                                        uint32_t negotiationCount,
                                                                        const hvx::Data& negotiationData);
  // Default: "Drop suspend OTR negotiation message for %@, link is not connected.".
  virtual void sendSuspendOTRNegotiationMessage(const std::string& token);

  // ---- forwards to the link manager, posted to the transport thread ----
  virtual std::shared_ptr<HVXLinkManager> linkManager() const { return nullptr; }
  virtual void startUDPGlobalLinkForDevice(const std::string& /*deviceID*/) {}
  virtual void stopUDPGlobalLinkForDevice(const std::string& /*deviceID*/) {}
  virtual void stopUDPGlobalLinkForDefaultPairedDevice() {}
  // Default: the handler on the main queue with no data and "UDPGlobalLink" 8006.
  virtual void createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string& deviceID,
                                                                          const std::string& localPartyID,
                                                                          DataReadyHandler dataReadyHandler);
  // Default: the handler on the main queue with "UDPGlobalLink" 8006.
  virtual void processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
      const std::string& deviceID, const hvx::Data& remoteConnectionData, ErrorHandler completionHandler);
  virtual void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string& /*deviceID*/,
                                                                              bool /*isInitiator*/,
                                                                              const OptionalID& /*remotePartyID*/,
                                                                              bool /*useStunMICheck*/) {}
  virtual void connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo& /*sessionInfo*/) {}
  // Default: the handler on the main queue with "GlobalLink" 8006.
  virtual void connectGlobalLinkSessionInfoConnectReadyHandler(const std::string& sessionID,
                                                               const HVXGlobalLinkSessionInfo& sessionInfo,
                                                               ErrorHandler connectReadyHandler);
  // Only a session's global link calls the completion (at most once, on the main queue).
  virtual void disconnectGlobalLinkCompletionHandler(const std::string& /*sessionID*/,
                                                     ErrorHandler /*completionHandler*/) {}
  virtual void setAcceptedRelaySessionRelaySessionIDOptions(const std::string& /*sessionID*/,
                                                            const OptionalID& /*relaySessionID*/,
                                                            const hvx::ValueDictionary& /*options*/) {}
  // Default: the handler on the main queue with (0, 0).
  virtual void getLinkInformationForDeviceCompletionHandler(const std::string& deviceID,
                                                            LinkInformationHandler completionHandler);
  // Default: "setPreferInfraWiFi failed due to invalid linkManager".
  virtual void setPreferInfraWiFi(bool prefer);
  // The name of the service whose link preferences changed. Default: "setLinkPreferences failed
  // due to invalid linkManager".
  virtual void setLinkPreferences(const std::string& service);
  // The link manager's statistics, fetched synchronously on the transport thread; empty, with
  // "copyLinkStatsDict failed due to invalid linkManager", by default.
  virtual hvx::ValueDictionary copyLinkStatsDict();

  // ---- session pass-throughs: called on the transport thread, run at once ----
  // Takes the buffer. Default: releases it (unless caller-owned) and answers 11 (unknown error).
  virtual uint64_t onTransportThread_SendToGlobalLinkWithSessionIDPacketBuffer(const std::string& sessionID,
                                                                               HVXLinkPacketBuffer* packetBuffer);
  // Default: the handler at once with "LinkManager" 8006 "there is no link for sendSKEData".
  virtual void onTransportThread_SendSKEDataSkeDataCompletionHandler(const std::string& sessionID,
                                                                    const hvx::Data& skeData,
                                                                    ErrorHandler completionHandler);
  virtual void onTransportThread_SetDefaultUnderlyingLinkLinkID(const std::string& /*sessionID*/, int8_t /*linkID*/) {}
  virtual void onTransportThread_SetPacketNotificationFilterLinkIDUniqueTagIsEnabled(const std::string& /*sessionID*/,
                                                                                     int8_t /*linkID*/,
                                                                                     uint32_t /*uniqueTag*/,
                                                                                     bool /*isEnabled*/) {}
  virtual void onTransportThread_DropIPPacketsLinkIDPayloadArray(
      const std::string& /*sessionID*/, int8_t /*linkID*/, const std::vector<hvx::ValueDictionary>& /*payloadArray*/) {}
  virtual void onTransportThread_UpdateProtocolQualityOfServiceLinkIDIsGood(const std::string& /*sessionID*/,
                                                                            int8_t /*linkID*/, bool /*isGood*/) {}
  virtual void onTransportThread_StopKeepAliveLinkIDs(const std::string& /*sessionID*/,
                                                      const std::vector<int8_t>& /*linkIDs*/) {}
  // Each given value is set (0 without a global link).
  virtual void onTransportThread_CurrentCellularSignalStrengthSignalRawSignalStrengthSignalGrade(
      const std::string& sessionID, int32_t* signalRaw, int32_t* signalStrength, int32_t* signalGrade);

  // ---- statistics (synchronous on the transport thread; not from it) ----
  virtual PerServiceQueueStatistics perServiceDataSentForDeviceServices(const std::string& /*deviceID*/,
                                                                        const std::vector<std::string>& /*services*/) {
    return {};
  }
  virtual PerServiceQueueStatistics perServiceDataReceivedForDeviceServices(
      const std::string& /*deviceID*/, const std::vector<std::string>& /*services*/) {
    return {};
  }
  virtual uint64_t totalPacketsSentForDeviceServices(const std::string& /*deviceID*/,
                                                     const std::vector<std::string>& /*services*/) {
    return 0;
  }
  virtual uint64_t totalPacketsReceivedForDeviceServices(const std::string& /*deviceID*/,
                                                         const std::vector<std::string>& /*services*/) {
    return 0;
  }
  // Zeroes the counters kept for flows that no longer exist. Any thread.
  virtual void clearStats() {}
};
