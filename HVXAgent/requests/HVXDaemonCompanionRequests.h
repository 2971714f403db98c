#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/api/DaemonCompanionRequests.h"
#include "platform/base/UniqueFunction.h"
#include "platform/value/ValueDictionary.h"

class QLLocalObject;

namespace hvx::requests {

// The companion request handlers: the local and reunion sync notices, the paired device's
// sub-services and Bluetooth identifier, the proximity radio requests, the accessory relay
// token requests, the companion sockets and the delivery statistics. Each finds its caller through the daemon's request frame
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
  void braskObjectObjectContextMessageContext(hvx::UniqueFd object,
                                              const std::optional<hvx::ValueDictionary>& objectContext,
                                              const QLMessageContext& context) override;

  // Fetches the link statistics and gives them to `done` on the main queue, or never when the
  // transport thread does not answer. The default asks the tunnel controller on a global queue,
  // so that its wait for the transport thread never holds the main queue.
  using LinkStatsDone = hvx::UniqueFunction<void(hvx::ValueDictionary linkStats)>;
  using LinkStatsFetch = std::function<void(LinkStatsDone done)>;
  void setLinkStatsFetch(LinkStatsFetch fetch) { linkStatsFetch_ = std::move(fetch); }

 private:
  // The shared steps of the four sync notices; `requestID` only for the reunion notices.
  void syncNotice(const char* handler, bool initial, bool started, const std::optional<hvx::Value::Array>& services,
                  const std::optional<std::string>* requestID, const QLMessageContext& context);
  // Sets the paired-device peer's preference for the services and remembers them for `caller`.
  void setPreferInfraWiFi(const QLLocalObject* caller, bool prefer, const std::vector<std::string>& services);

  // Per local-pairing client, the services it switched the preference on for.
  std::map<const QLLocalObject*, std::set<std::string>> preferInfraWiFiServicesByClient_;
  LinkStatsFetch linkStatsFetch_;
};

// How long a statistics request waits for the link statistics before it answers without them.
inline constexpr double kHVXDeliveryStatsLinkStatsWait = 1.0;

// Installs the handlers as the daemon's companion request delegate.
void installCompanionRequestHandlers();

}  // namespace hvx::requests
