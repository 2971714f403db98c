/*
 * Declares an implementation of HVXUTunController that lets callers run against the interface
 * while there is no tunnel behind it. It declares no data members, so an answer depends on the
 * call's own arguments and not on earlier calls. Results come back either directly, as empty
 * values, zero or null, or later through a handler run from a queue. A caller therefore has to
 * handle both the empty values and the error results.
 */
#pragma once

#include "HVXAgent/tunnel/api/HVXUTunController.h"

namespace hvx::tunnel {

// Stands in for the tunnel controller: no interface, no connections, no link manager. Each call
// logs "not yet available" once; opens answer socket -1 with error 5201, closes four zeros, the
// link requests with a handler their "no such link" error (8006) where a controller without a
// link manager gives it, the link information (0, 0), statistics none or 0; every completion is
// called once, on the queue the api names, except disconnectGlobalLinkCompletionHandler's.
class InertUTunController final : public ::HVXUTunController {
 public:
  // With override on each method, a signature changed in the interface stops the build here
  // instead of leaving a method that is no longer called through the base class.
  void reloadSettings() override;
  void cleanupSocketsForClient(const std::string& listenerID) override;
  void stopGlobalLink(const std::string& deviceID) override;
  void startGlobalLinkForDefaultPairedDevice() override;
  std::map<std::string, HVXServiceStatistics> perServiceDataTransferredForDeviceServices(
      const std::string& deviceID, const std::vector<std::string>& services) override;

  void startLocalSetup() override;
  void addPairedDevice(const std::string& cbuuid) override;
  void connectPairedDevice(const std::string& cbuuid) override;
  void deletePairedDevice(const std::string& cbuuid) override;
  void obliterateConnectionInfo() override;
  // The cbuuid is optional in the interface; with or without it the outcome is the same here.
  void tearDownEncryptionForDeviceUniqueIDCbuuid(const std::string& deviceUniqueID,
                                                const std::optional<std::string>& cbuuid) override;
  // Both parameters are taken by value so that the completion can be moved into a task that
  // outlives the call. It is told true, meaning success.
  void obliterateConnectionInfoWithCompletionBlockCompletionQueue(ObliterationCompletion completion,
                                                                  platform::Queue completionQueue) override;
  // The body neither checks its thread nor touches members, and gives the same empty map as the
  // method without the prefix.
  std::map<std::string, HVXServiceStatistics> onTransportThread_PerServiceDataTransferredForDeviceServices(
      const std::string& deviceID, const std::vector<std::string>& services) override;

  // The options are read only during the call. The queue is a copy, so putting a default in place
  // of an empty one does not affect the caller's.
  void openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options, platform::Queue queue,
                                                   OpenSocketCompletion completion) override;
  void closeSocketWithOptions(const hvx::ValueDictionary& options) override;
  void closeSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options, platform::Queue queue,
                                                    CloseSocketCompletion completion) override;
  void suspendSocketWithOptions(const hvx::ValueDictionary& options) override;
  void resumeSocketWithOptions(const hvx::ValueDictionary& options) override;
  std::optional<std::string> controlChannelVersionForCbuuid(const std::string& cbuuid) override;

  // Returns nothing, so a sender cannot learn from the call that its message was dropped.
  void sendOTRNegotiationMessageNegotiationCountNegotiationData(const std::string& token, uint32_t negotiationCount,
                                                                const hvx::Data& negotiationData) override;
  void sendSuspendOTRNegotiationMessage(const std::string& token) override;

  // The result is null, so callers have to test it before use.
  std::shared_ptr<HVXLinkManager> linkManager() const override;
  void startUDPGlobalLinkForDevice(const std::string& deviceID) override;
  void stopUDPGlobalLinkForDevice(const std::string& deviceID) override;
  void stopUDPGlobalLinkForDefaultPairedDevice() override;
  // The handler gets no data and an error, in that order; it has to check for missing data before
  // reading it.
  void createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string& deviceID,
                                                                  const std::string& localPartyID,
                                                                  DataReadyHandler dataReadyHandler) override;
  // The remote data is not parsed, so well-formed and malformed data get the same error.
  void processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
      const std::string& deviceID, const hvx::Data& remoteConnectionData, ErrorHandler completionHandler) override;
  void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string& deviceID, bool isInitiator,
                                                                      const OptionalID& remotePartyID,
                                                                      bool useStunMICheck) override;
  void connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo& sessionInfo) override;
  void connectGlobalLinkSessionInfoConnectReadyHandler(const std::string& sessionID,
                                                       const HVXGlobalLinkSessionInfo& sessionInfo,
                                                       ErrorHandler connectReadyHandler) override;
  // The handler is destroyed when the call ends without having been run, so no step that must
  // happen may depend on it.
  void disconnectGlobalLinkCompletionHandler(const std::string& sessionID, ErrorHandler completionHandler) override;
  void setAcceptedRelaySessionRelaySessionIDOptions(const std::string& sessionID, const OptionalID& relaySessionID,
                                                    const hvx::ValueDictionary& options) override;
  // The handler has no error parameter: two zeros are all that shows there is no link.
  void getLinkInformationForDeviceCompletionHandler(const std::string& deviceID,
                                                    LinkInformationHandler completionHandler) override;
  void setPreferInfraWiFi(bool prefer) override;
  void setLinkPreferences(const std::string& service) override;
  hvx::ValueDictionary copyLinkStatsDict() override;

  // Returned by value and empty, so the caller owns the result and may change it freely.
  PerServiceQueueStatistics perServiceDataSentForDeviceServices(const std::string& deviceID,
                                                                const std::vector<std::string>& services) override;
  PerServiceQueueStatistics perServiceDataReceivedForDeviceServices(const std::string& deviceID,
                                                                    const std::vector<std::string>& services) override;
  uint64_t totalPacketsSentForDeviceServices(const std::string& deviceID,
                                             const std::vector<std::string>& services) override;
  uint64_t totalPacketsReceivedForDeviceServices(const std::string& deviceID,
                                                 const std::vector<std::string>& services) override;
  void clearStats() override;
};

}  // namespace hvx::tunnel
