#pragma once

#include <memory>

#include "HVXAgent/core/api/DaemonCompanionRequestList.h"
#include "HVXAgent/core/api/DaemonLocalPairingRequests.h"
#include "HVXAgent/core/api/ProtocolMacros.h"
#include "HVXAgent/core/clients/DaemonAccountRequestList.h"
#include "HVXAgent/core/clients/DaemonLocalPairingNeighbours.h"
#include "HVXAgent/core/clients/DaemonRegistrationRequestList.h"
#include "HVXAgent/core/ipc/DaemonProtocolHandlers.h"
#include "HVXAgent/core/messaging/DaemonAcknowledgements.h"
#include "HVXAgent/core/messaging/DaemonMessagingRequests.h"
#include "platform/ipc/QLMessageContext.h"

namespace hvx::core {

class HVXDaemonClientRegistry;

namespace detail {
template <typename... Arguments>
void ignoreArguments(const Arguments&...) {}
}  // namespace detail

// The daemon's request handlers, one for every handled row of the request table: a client's updates of its own services,
// commands, capabilities and notification services go to the client registry (held weakly);
// send requests to the client send entry; server messages and the link-preference and
// transport-test requests to the messaging requests; the local-pairing requests, the device
// info queries and the paired device's info to the handlers that the installed local-pairing
// delegate makes over the daemon's neighbours (on the main queue); the account, registration
// and companion requests (with the sockets, statistics, handed-in descriptors and sessions) to
// the delegates halvixd installs.
class DaemonRequestHandlers final : public DaemonProtocolHandlers<QLMessageContext> {
 public:
  explicit DaemonRequestHandlers(std::weak_ptr<HVXDaemonClientRegistry> clients)
      : clients_(clients),
        messaging_(makeRegistryClientChecks(clients)),
        acknowledgements_(clients),
        daemonPairingNeighbours_(std::make_shared<DaemonLocalPairingNeighbours>(clients)),
        pairing_(std::make_shared<PairingSlot>(daemonPairingNeighbours_)) {}
  // The same with the local-pairing requests over other neighbours (a test's).
  DaemonRequestHandlers(std::weak_ptr<HVXDaemonClientRegistry> clients,
                        std::shared_ptr<LocalPairingNeighbours> pairingNeighbours)
      : clients_(clients),
        messaging_(makeRegistryClientChecks(clients)),
        acknowledgements_(clients),
        daemonPairingNeighbours_(std::make_shared<DaemonLocalPairingNeighbours>(clients)),
        pairing_(std::make_shared<PairingSlot>(std::move(pairingNeighbours))) {}
  // The broadcast queues whose records the acknowledgements dequeue and whose queued events an
  // unpairing drops (held weakly).
  void setBroadcastQueues(std::weak_ptr<HVXDaemonBroadcastQueues> queues) {
    daemonPairingNeighbours_->setBroadcastQueues(queues);
    acknowledgements_.setBroadcastQueues(std::move(queues));
  }

  void setListenerServicesCommandsCapabilitiesMessageContext(const std::optional<hvx::Value::Array>& services,
                                                             const std::optional<hvx::Value::Array>& commands,
                                                             uint32_t capabilities,
                                                             const QLMessageContext& context) override;
  void registerForNotificationsOnServicesMessageContext(const std::optional<hvx::Value::Array>& services,
                                                        const QLMessageContext& context) override;
  // A client's send request goes to the message pipeline's client send entry.
  void sendMessageWithSendParametersMessageContext(const std::optional<hvx::ValueDictionary>& parameters,
                                                   const QLMessageContext& context) override;

  void sendServerMessageCommandUsingAccountWithUniqueIDMessageContext(const std::optional<hvx::ValueDictionary>& payload,
                                                                      const std::optional<hvx::Value>& command,
                                                                      const std::optional<std::string>& accountUniqueID,
                                                                      const QLMessageContext& context) override;
  void setPreferInfraWiFiServiceMessageContext(bool preferInfraWiFi, const std::optional<std::string>& service,
                                               const QLMessageContext& context) override;
  void setLinkPreferencesServiceMessageContext(const std::optional<hvx::ValueDictionary>& preferences,
                                               const std::optional<std::string>& service,
                                               const QLMessageContext& context) override;
  void startOTRTestPriorityMessageContext(const std::optional<std::string>& topic, int64_t priority,
                                          const QLMessageContext& context) override;
  void testCloudTXConnectionMessageContext(const std::optional<std::string>& unused,
                                           const QLMessageContext& context) override;

  // Acknowledgements, cancellations and application-level acknowledgements.
  void acknowledgeMessageWithStorageGUIDRealGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriorityBroadcastIDConnectionTypeMessageContext(
      const std::optional<std::string>& storageGUID, const std::optional<std::string>& realGUID,
      const std::optional<std::string>& accountUniqueID, const std::optional<hvx::Value>& broadcastTime,
      const std::optional<hvx::Value>& messageSize, const std::optional<hvx::Value>& priority, int64_t broadcastID,
      int64_t connectionType, const QLMessageContext& context) override;
  void acknowledgeMessageWithGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriorityMessageContext(
      const std::optional<std::string>& storageGUID, const std::optional<std::string>& accountUniqueID,
      const std::optional<hvx::Value>& broadcastTime, const std::optional<hvx::Value>& messageSize,
      const std::optional<hvx::Value>& priority, const QLMessageContext& context) override;
  void acknowledgeOutgoingMessageWithGUIDAlternateCallbackIDForAccountWithUniqueIDMessageContext(
      const std::optional<std::string>& guid, const std::optional<std::string>& alternateCallbackID,
      const std::optional<std::string>& accountUniqueID, const QLMessageContext& context) override;
  void cancelItemWithIdentifierServiceMessageContext(const std::optional<std::string>& guid,
                                                     const std::optional<std::string>& service,
                                                     const QLMessageContext& context) override;
  void sendAppAckWithGUIDToDestinationForAccountWithUniqueIDConnectionTypeMessageContext(
      const std::optional<std::string>& guid, const std::optional<std::string>& destination,
      const std::optional<std::string>& accountUniqueID, int64_t connectionType,
      const QLMessageContext& context) override;

  // Account set-up, add, the per-account requests and the account-sync message: forwarded to
  // the account request delegate that halvixd installs (core/api/DaemonAccountRequests.h); not
  // yet available without one. The request queues run them on the main queue.
#define HVX_ACCOUNT_REQUEST_FORWARD(method, ...)                                           \
  void HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_PARAMS(__VA_ARGS__), const QLMessageContext& context) \
      override;
  HVX_DAEMON_ACCOUNT_REQUESTS(HVX_ACCOUNT_REQUEST_FORWARD)
#undef HVX_ACCOUNT_REQUEST_FORWARD

  // The whole device's registration, the Nimbro and support-plan sign-in, registration control
  // and the spam reports: forwarded to the registration request delegate that halvixd installs
  // (core/api/DaemonRegistrationRequests.h); not yet available without one.
#define HVX_REGISTRATION_REQUEST_FORWARD(method, ...)                                                   \
  void HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_PARAMS(__VA_ARGS__) __VA_OPT__(, ) const QLMessageContext& context) \
      override;
  HVX_DAEMON_REGISTRATION_REQUESTS(HVX_REGISTRATION_REQUEST_FORWARD)
#undef HVX_REGISTRATION_REQUEST_FORWARD

  // The sync notices, the paired device's sub-services and Bluetooth identifier, the proximity
  // radio and the accessory relay token requests: forwarded to the companion request delegate
  // that halvixd installs (core/api/DaemonCompanionRequests.h); not yet available without one.
#define HVX_COMPANION_REQUEST_FORWARD(method, ...)                                                     \
  void HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_PARAMS(__VA_ARGS__) __VA_OPT__(, ) const QLMessageContext& context) \
      override;
  HVX_DAEMON_COMPANION_REQUESTS(HVX_COMPANION_REQUEST_FORWARD)
#undef HVX_COMPANION_REQUEST_FORWARD
  // A handed-in descriptor: to the companion request delegate too (it owns the descriptor).
  void HVX_PP_HANDLER(braskObjectObjectContext, IPCObject, Dictionary)(
      HVX_PP_PARAMS(IPCObject, Dictionary), const QLMessageContext& context) override;

  // ---- local pairing ----
  using OptionalString = std::optional<std::string>;
  void addPairedDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID, const OptionalString& requestID,
                                                    const QLMessageContext& context) override;
  void connectPairedDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID,
                                                        const OptionalString& requestID,
                                                        const QLMessageContext& context) override;
  void setupCompletedForPairedDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID,
                                                                  const OptionalString& requestID,
                                                                  const QLMessageContext& context) override;
  void switchActivePairedDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID,
                                                             const OptionalString& requestID,
                                                             const QLMessageContext& context) override;
  void deletePairedDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID,
                                                       const OptionalString& requestID,
                                                       const QLMessageContext& context) override;
  void unpairStartForDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID,
                                                         const OptionalString& requestID,
                                                         const QLMessageContext& context) override;
  void stopLocalPairingForDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID,
                                                              const OptionalString& requestID,
                                                              const QLMessageContext& context) override;
  void unpairDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID, const OptionalString& requestID,
                                                 const QLMessageContext& context) override;
  void getPairingDevicesWithRequestIDMessageContext(const OptionalString& requestID,
                                                    const QLMessageContext& context) override;
  void getPairedDevicesWithRequestIDMessageContext(const OptionalString& requestID,
                                                   const QLMessageContext& context) override;
  void setAllowedTrafficClassifiersForDeviceClassifiersRequestIDMessageContext(
      const OptionalString& deviceID, const std::optional<hvx::Value::Array>& classifiers,
      const OptionalString& requestID, const QLMessageContext& context) override;
  void dropAllMessagesWithoutAnyAllowedClassifierForDeviceRequestIDMessageContext(
      const OptionalString& deviceID, const OptionalString& requestID, const QLMessageContext& context) override;
  void startLocalSetupWithMessageContext(const QLMessageContext& context) override;
  void stopLocalSetupWithMessageContext(const QLMessageContext& context) override;
  void localSetupUnpairWithMessageContext(const QLMessageContext& context) override;
  void localSetupUnpairStartWithMessageContext(const QLMessageContext& context) override;
  void localSetupCompletedWithMessageContext(const QLMessageContext& context) override;
  void addPairedDeviceMessageContext(const OptionalString& deviceID, const QLMessageContext& context) override;
  void connectPairedDeviceMessageContext(const OptionalString& deviceID, const QLMessageContext& context) override;
  void deletePairedDeviceMessageContext(const OptionalString& deviceID, const QLMessageContext& context) override;
  void getLocalDeviceInfoWithMessageContext(const QLMessageContext& context) override;
  void getPairedDeviceInfoWithMessageContext(const QLMessageContext& context) override;
  void setAllowedTrafficClassesMessageContext(const std::optional<hvx::Value::Array>& classes,
                                              const QLMessageContext& context) override;
  void dropAllMessagesWithoutAnyAllowedClassifierWithMessageContext(const QLMessageContext& context) override;
  void setPairedDeviceInfoMessageContext(const std::optional<hvx::ValueDictionary>& info,
                                         const QLMessageContext& context) override;

 private:
  // Runs `work` with the pairing requests and the caller on the main queue (at once when this is
  // the main queue; a request performed on a priority queue moves there). Without an installed
  // delegate the request named `request` is logged as not yet available and dropped.
  template <typename Work>
  void onMainQueueWithPairing(const char* request, const QLMessageContext& context, Work&& work);
  // The neighbours and the handlers that the installed delegate makes over them on first use
  // (null without one). Shared with the requests waiting for the main queue. Main queue.
  struct PairingSlot {
    explicit PairingSlot(std::shared_ptr<LocalPairingNeighbours> over) : neighbours(std::move(over)) {}
    std::shared_ptr<LocalPairingRequestHandlers> handlers();
    const std::shared_ptr<LocalPairingNeighbours> neighbours;
    std::shared_ptr<LocalPairingRequestHandlers> made;
  };

  const std::weak_ptr<HVXDaemonClientRegistry> clients_;
  DaemonMessagingRequests messaging_;
  DaemonAcknowledgements acknowledgements_;
  const std::shared_ptr<DaemonLocalPairingNeighbours> daemonPairingNeighbours_;
  const std::shared_ptr<PairingSlot> pairing_;
};

}  // namespace hvx::core
