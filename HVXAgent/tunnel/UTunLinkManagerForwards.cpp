// The peers' way to the link manager: the forwards run posted to the transport thread. Without a
// link manager each answers as the link manager answers for a device without a link: its "no
// such link" error (8006) where it has a handler. A session's datagrams and link commands do not
// come this way: they go straight to the link manager the session was handed.
#include <memory>
#include <utility>

#include "HVXAgent/tunnel/UTunController.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::tunnel {
namespace {

constexpr hvx::LogHandle kUTunForwardsLog = OSLogHandleForTransportCategory("UTun");
// The key under which setLinkPreferences names the service whose preferences changed.
constexpr const char* kUTunLinkPreferencesServiceKey = "service";

HVXError noLinkError(const char* domain, const char* description) {
  return HVXError(domain, kHVXLinkManagerNoLinkErrorCode, hvx::ValueDictionary{{kHVXErrorDescriptionKey, description}});
}

// A handler posted to the main queue; queues hold copyable tasks, so the move-only callback
// travels behind a shared pointer.
template <class Handler, class... Args>
void postToMain(Handler handler, Args... args) {
  if (!handler) return;
  auto shared = std::make_shared<Handler>(std::move(handler));
  platform::Queue::main().async([shared, args...]() mutable { (*shared)(args...); });
}

}  // namespace

void UTunController::stopGlobalLink(const std::string& deviceID) {
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, deviceID](bool cancelled) {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    if (!controller) return;
    // Waiting opens learn first (5204) that the session's tunnel is gone.
    controller->dropTunnelStateForCbuuid(deviceID);
    if (controller->linkManager_) controller->linkManager_->stopGlobalLink(deviceID);
  });
}

void UTunController::startGlobalLinkForDefaultPairedDevice() {
  postToLinkManager(nullptr, [](HVXLinkManager& manager) { manager.startGlobalLinkForDefaultPairedDevice(); });
}

void UTunController::startUDPGlobalLinkForDevice(const std::string& deviceID) {
  postToLinkManager(nullptr, [deviceID](HVXLinkManager& manager) { manager.startUDPGlobalLinkForDevice(deviceID); });
}

void UTunController::stopUDPGlobalLinkForDevice(const std::string& deviceID) {
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, deviceID](bool cancelled) {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    if (!controller) return;
    controller->dropTunnelStateForCbuuid(deviceID);
    if (controller->linkManager_) controller->linkManager_->stopUDPGlobalLinkForDevice(deviceID);
  });
}

void UTunController::stopUDPGlobalLinkForDefaultPairedDevice() {
  postToLinkManager(nullptr, [](HVXLinkManager& manager) { manager.stopGlobalLinkForDefaultPairedDevice(); });
}

void UTunController::createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string& deviceID,
                                                                               const std::string& localPartyID,
                                                                               DataReadyHandler dataReadyHandler) {
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, deviceID, localPartyID, handler = std::move(dataReadyHandler)](bool cancelled) mutable {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    if (!controller) return;
    if (!controller->linkManager_) {
      // The answer is made in the task: g++ 12 takes a copied empty optional<vector> for uninitialised.
      if (!handler) return;
      auto shared = std::make_shared<DataReadyHandler>(std::move(handler));
      platform::Queue::main().async([shared] {
        (*shared)(std::nullopt, noLinkError(kHVXUDPGlobalLinkErrorDomain, "No UDPGlobalLink is found"));
      });
      return;
    }
    controller->linkManager_->createConnectionDataForDeviceLocalPartyIDDataReadyHandler(deviceID, localPartyID,
                                                                                       std::move(handler));
  });
}

void UTunController::processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
    const std::string& deviceID, const hvx::Data& remoteConnectionData, ErrorHandler completionHandler) {
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock(
      [weak, deviceID, remoteConnectionData, handler = std::move(completionHandler)](bool cancelled) mutable {
        std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
        if (!controller) return;
        if (!controller->linkManager_) {
          postToMain(std::move(handler),
                     std::optional<HVXError>(noLinkError(kHVXUDPGlobalLinkErrorDomain, "No UDPGlobalLink is found")));
          return;
        }
        controller->linkManager_->processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
            deviceID, remoteConnectionData, std::move(handler));
      });
}

void UTunController::startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string& deviceID,
                                                                                   bool isInitiator,
                                                                                   const OptionalID& remotePartyID,
                                                                                   bool useStunMICheck) {
  postToLinkManager(nullptr, [deviceID, isInitiator, remotePartyID, useStunMICheck](HVXLinkManager& manager) {
    manager.startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(deviceID, isInitiator,
                                                                          remotePartyID.value_or(""), useStunMICheck);
  });
}

void UTunController::connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo& sessionInfo) {
  postToLinkManager(nullptr, [sessionInfo](HVXLinkManager& manager) {
    manager.connectGlobalLinkForDefaultPairedDevice(sessionInfo);
  });
}

void UTunController::connectGlobalLinkSessionInfoConnectReadyHandler(const std::string& sessionID,
                                                                     const HVXGlobalLinkSessionInfo& sessionInfo,
                                                                     ErrorHandler connectReadyHandler) {
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock(
      [weak, sessionID, sessionInfo, handler = std::move(connectReadyHandler)](bool cancelled) mutable {
        std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
        if (!controller) return;
        if (!controller->linkManager_) {
          postToMain(std::move(handler),
                     std::optional<HVXError>(noLinkError(kHVXGlobalLinkErrorDomain, "No GlobalLink is found.")));
          return;
        }
        controller->linkManager_->connectGlobalLinkSessionInfoConnectReadyHandler(sessionID, sessionInfo,
                                                                                 std::move(handler));
      });
}

void UTunController::disconnectGlobalLinkCompletionHandler(const std::string& sessionID,
                                                           ErrorHandler completionHandler) {
  postToLinkManager(nullptr, [sessionID, handler = std::move(completionHandler)](HVXLinkManager& manager) mutable {
    manager.disconnectGlobalLinkCompletionHandler(sessionID, std::move(handler));
  });
}

void UTunController::setAcceptedRelaySessionRelaySessionIDOptions(const std::string& sessionID,
                                                                  const OptionalID& relaySessionID,
                                                                  const hvx::ValueDictionary& options) {
  postToLinkManager(nullptr, [sessionID, relaySessionID, options](HVXLinkManager& manager) {
    manager.setAcceptedRelaySessionRelaySessionIDOptions(sessionID, relaySessionID.value_or(""), options);
  });
}

void UTunController::getLinkInformationForDeviceCompletionHandler(const std::string& deviceID,
                                                                  LinkInformationHandler completionHandler) {
  auto handler = std::make_shared<LinkInformationHandler>(std::move(completionHandler));
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, deviceID, handler](bool cancelled) {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    uint64_t linkType = 0;
    uint64_t ratType = 0;
    if (controller && controller->linkManager_) {
      controller->linkManager_->currentLinkTypeAndRATTypeForDeviceID(&linkType, &ratType, deviceID);
    }
    // The handler is called once, also when the controller is gone or the block cancelled.
    postToMain(std::move(*handler), static_cast<int64_t>(linkType), static_cast<int64_t>(ratType));
  });
}

void UTunController::setPreferInfraWiFi(bool prefer) {
  postToLinkManager("setPreferInfraWiFi failed due to invalid linkManager", [prefer](HVXLinkManager& manager) {
    QLLog(kUTunForwardsLog, "setPreferInfraWiFi %@", std::string(prefer ? "YES" : "NO"));
    manager.setPreferInfraWiFi(prefer);
  });
}

void UTunController::setLinkPreferences(const std::string& service) {
  postToLinkManager("setLinkPreferences failed due to invalid linkManager", [service](HVXLinkManager& manager) {
    QLLog(kUTunForwardsLog, "setLinkPreferences %@", service);
    hvx::ValueDictionary preferences;
    preferences.set(kUTunLinkPreferencesServiceKey, hvx::Value(service));
    manager.setLinkPreferences(preferences);
  });
}

}  // namespace hvx::tunnel
