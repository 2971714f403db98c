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
#include "HVXAgent/links/api/HVXServiceStatistics.h"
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
// Each one-result completion is called once (on the queue named), also without a device or a
// link manager, except disconnectGlobalLinkCompletionHandler's, which only a session's global
// link calls.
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
  // main queue. Empty without connections.
  virtual std::map<std::string, HVXServiceStatistics> perServiceDataTransferredForDeviceServices(
      const std::string& deviceID, const std::vector<std::string>& services) = 0;

  // ---- the pairing flow: adding, connecting, switching and removing the paired device ----
  // Each posts its work to the transport thread and returns at once; any thread.
  // Local set-up with a newly added paired device begins.
  virtual void startLocalSetup() = 0;
  // The paired device of the Bluetooth identifier gets (or keeps) its tunnel.
  virtual void addPairedDevice(const std::string& cbuuid) = 0;
  // Brings the connection to the paired device of the Bluetooth identifier up.
  virtual void connectPairedDevice(const std::string& cbuuid) = 0;
  // Drops the tunnel of the paired device of the Bluetooth identifier.
  virtual void deletePairedDevice(const std::string& cbuuid) = 0;
  // Forgets every connection detail of the paired device (addresses, ports, links).
  virtual void obliterateConnectionInfo() = 0;
  // Ends the encryption of the device's control channel (no Bluetooth identifier: whatever the
  // device's is).
  virtual void tearDownEncryptionForDeviceUniqueIDCbuuid(const std::string& deviceUniqueID,
                                                        const std::optional<std::string>& cbuuid) = 0;
  // obliterateConnectionInfo, then `completion` once, posted to `completionQueue`, with whether the
  // connection details could be forgotten (false: the controller has no link manager to forget
  // them).
  using ObliterationCompletion = std::function<void(bool obliterated)>;
  virtual void obliterateConnectionInfoWithCompletionBlockCompletionQueue(ObliterationCompletion completion,
                                                                          platform::Queue completionQueue) = 0;

  // The same, for callers already on the transport thread.
  virtual std::map<std::string, HVXServiceStatistics> onTransportThread_PerServiceDataTransferredForDeviceServices(
      const std::string& deviceID, const std::vector<std::string>& services) = 0;

  // ---- the socket API (any thread; the work runs on the transport thread) ----
  // Opens a flow named by `options` towards the device of HVXOpenSocketOptionCBUUIDKey and calls
  // `completion` once on `queue` (the main queue when empty); socket -1 and error 5201 when no
  // device record can be made.
  virtual void openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options, platform::Queue queue,
                                                           OpenSocketCompletion completion) = 0;
  virtual void closeSocketWithOptions(const hvx::ValueDictionary& options) = 0;
  // Closes the flow and calls `completion` once on `queue` (a global queue when empty) with its
  // counters (four zeros without a flow).
  virtual void closeSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options, platform::Queue queue,
                                                            CloseSocketCompletion completion) = 0;
  virtual void suspendSocketWithOptions(const hvx::ValueDictionary& options) = 0;
  virtual void resumeSocketWithOptions(const hvx::ValueDictionary& options) = 0;
  // The control-channel version the device announced in its Hello; none before. Any thread.
  virtual std::optional<std::string> controlChannelVersionForCbuuid(const std::string& cbuuid) = 0;

  // ---- OTR negotiation over the default paired device's control channel ----
  // Without a connected control channel: "Drop OTR negotiation message for %@, link is not connected.".
  virtual void sendOTRNegotiationMessageNegotiationCountNegotiationData(const std::string& token,
                                                                        uint32_t negotiationCount,
                                                                        const hvx::Data& negotiationData) = 0;
  // Without one: "Drop suspend OTR negotiation message for %@, link is not connected.".
  virtual void sendSuspendOTRNegotiationMessage(const std::string& token) = 0;

  // ---- forwards to the link manager, posted to the transport thread; without a link manager
  // each does nothing unless it says otherwise ----
  virtual std::shared_ptr<HVXLinkManager> linkManager() const = 0;
  virtual void startUDPGlobalLinkForDevice(const std::string& deviceID) = 0;
  virtual void stopUDPGlobalLinkForDevice(const std::string& deviceID) = 0;
  virtual void stopUDPGlobalLinkForDefaultPairedDevice() = 0;
  // Without a link manager: the handler on the main queue with no data and "UDPGlobalLink" 8006.
  virtual void createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string& deviceID,
                                                                          const std::string& localPartyID,
                                                                          DataReadyHandler dataReadyHandler) = 0;
  // Without a link manager: the handler on the main queue with "UDPGlobalLink" 8006.
  virtual void processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
      const std::string& deviceID, const hvx::Data& remoteConnectionData, ErrorHandler completionHandler) = 0;
  virtual void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string& deviceID,
                                                                              bool isInitiator,
                                                                              const OptionalID& remotePartyID,
                                                                              bool useStunMICheck) = 0;
  virtual void connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo& sessionInfo) = 0;
  // Without a link manager: the handler on the main queue with "GlobalLink" 8006.
  virtual void connectGlobalLinkSessionInfoConnectReadyHandler(const std::string& sessionID,
                                                               const HVXGlobalLinkSessionInfo& sessionInfo,
                                                               ErrorHandler connectReadyHandler) = 0;
  // Only a session's global link calls the completion (at most once, on the main queue).
  virtual void disconnectGlobalLinkCompletionHandler(const std::string& sessionID,
                                                     ErrorHandler completionHandler) = 0;
  virtual void setAcceptedRelaySessionRelaySessionIDOptions(const std::string& sessionID,
                                                            const OptionalID& relaySessionID,
                                                            const hvx::ValueDictionary& options) = 0;
  // The device's link type and radio access technology (HVXLinkManager::
  // currentLinkTypeAndRATTypeForDeviceID, read on the transport thread; (0, 0) without a link
  // manager), then the handler on the main queue with them.
  virtual void getLinkInformationForDeviceCompletionHandler(const std::string& deviceID,
                                                            LinkInformationHandler completionHandler) = 0;
  // Without a link manager: "setPreferInfraWiFi failed due to invalid linkManager".
  virtual void setPreferInfraWiFi(bool prefer) = 0;
  // The name of the service whose link preferences changed. Without a link manager:
  // "setLinkPreferences failed due to invalid linkManager".
  virtual void setLinkPreferences(const std::string& service) = 0;
  // The link manager's statistics, fetched synchronously on the transport thread; empty, with
  // "copyLinkStatsDict failed due to invalid linkManager", without a link manager.
  virtual hvx::ValueDictionary copyLinkStatsDict() = 0;

  // ---- statistics (synchronous on the transport thread; not from it) ----
  virtual PerServiceQueueStatistics perServiceDataSentForDeviceServices(const std::string& deviceID,
                                                                        const std::vector<std::string>& services) = 0;
  virtual PerServiceQueueStatistics perServiceDataReceivedForDeviceServices(
      const std::string& deviceID, const std::vector<std::string>& services) = 0;
  virtual uint64_t totalPacketsSentForDeviceServices(const std::string& deviceID,
                                                     const std::vector<std::string>& services) = 0;
  virtual uint64_t totalPacketsReceivedForDeviceServices(const std::string& deviceID,
                                                         const std::vector<std::string>& services) = 0;
  // Zeroes the counters kept for flows that no longer exist. Any thread.
  virtual void clearStats() = 0;
};
