#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/api/DaemonCompanionRequests.h"

class QLLocalObject;

namespace hvx::requests {

// The companion request handlers: the local and reunion sync notices, the paired device's
// sub-services and Bluetooth identifier, the proximity radio requests and the accessory relay
// token requests. Each finds its caller through the daemon's request frame
// (core/api/DaemonRequestFrame.h) and its neighbours as installed when the request runs. The
// only state kept is, per local-pairing client, the services whose infrastructure Wi-Fi
// preference it switched on, so that its leaving switches them off. Main queue.
class HVXDaemonCompanionRequests final : public hvx::core::DaemonCompanionRequests,
                                         public std::enable_shared_from_this<HVXDaemonCompanionRequests> {
 public:
#define HVX_COMPANION_REQUEST_HANDLER(method, ...)                                                     \
  void HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_PARAMS(__VA_ARGS__) __VA_OPT__(, ) const QLMessageContext& context) \
      override;
  HVX_DAEMON_COMPANION_REQUESTS(HVX_COMPANION_REQUEST_HANDLER)
#undef HVX_COMPANION_REQUEST_HANDLER

  void localPairingClientRemoved(const QLLocalObject* localObject) override;

 private:
  // The shared steps of the four sync notices; `requestID` only for the reunion notices.
  void syncNotice(const char* handler, bool initial, bool started, const std::optional<hvx::Value::Array>& services,
                  const std::optional<std::string>* requestID, const QLMessageContext& context);
  // Sets the paired-device peer's preference for the services and remembers them for `caller`.
  void setPreferInfraWiFi(const QLLocalObject* caller, bool prefer, const std::vector<std::string>& services);

  // Per local-pairing client, the services it switched the preference on for.
  std::map<const QLLocalObject*, std::set<std::string>> preferInfraWiFiServicesByClient_;
};

// Installs the handlers as the daemon's companion request delegate.
void installCompanionRequestHandlers();

}  // namespace hvx::requests
