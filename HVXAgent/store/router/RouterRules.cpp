/*
 * Answers the questions the router asks about one send, using only the request and the account's
 * context. The single thing kept between calls is a constant table of traffic classes. The message
 * type and the replacement of the local destination share one test for local ad-hoc services, so
 * they agree on what is local. In several functions the order of the tests is the rule itself,
 * since the first match wins.
 */
#include "HVXAgent/store/router/RouterRules.h"

#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/TokenURIs.h"
#include "platform/strings/VZIDs.h"

namespace hvx::store::router {

const std::vector<std::string_view>& immediateTrafficClasses() {
  // Built once on first use; the views point at string literals, so they stay valid for the life
  // of the process.
  static const std::vector<std::string_view> classes = {"com.vexlo.hvx.trafficclass.mikro.check",
                                                        "com.vexlo.hvx.trafficclass.mikro.configure",
                                                        "com.vexlo.hvx.trafficclass.mikro.update"};
  return classes;
}

bool hasSpecialTrafficClass(const std::optional<std::set<std::string>>& allowedTrafficClasses) {
  // A service that lists no classes has none of the special ones; otherwise one match is enough.
  if (!allowedTrafficClasses) return false;
  for (std::string_view trafficClass : immediateTrafficClasses()) {
    if (allowedTrafficClasses->count(std::string(trafficClass))) return true;
  }
  return false;
}

bool isLocalAdHocServiceType(uint32_t adHocServiceType) { return adHocServiceType == 2 || adHocServiceType == 5; }

std::string_view priorityName(int64_t priority) {
  if (priority == 300) return "URGENT";
  if (priority == 200) return "Default";
  return "Sync";
}

std::string serviceNameOfContext(const HVXDAccountSendMessageContext& context) {
  if (context.subService() && !context.subService()->empty()) return *context.subService();
  return context.serviceIdentifier().value_or(std::string());
}

// The router asks before the class A encryption, which turns a dictionary into data. Asked
// afterwards, a dictionary message without a given command would get 242 instead of 227.
int64_t commandForParameters(const HVXSendParameters& parameters) {
  if (parameters.domovaPayload()) return kCommandDomovaPayload;
  if (std::optional<int64_t> given = parameters.command()) return *given;
  if (parameters.protobuf()) return kCommandProtobuf;
  if (parameters.data()) return kCommandData;
  return kCommandDictionary;
}

bool shouldMarkLocalDelivery(int64_t priority, bool nonWaking) { return priority <= 100 || nonWaking; }

std::optional<std::string> localDestinationFromDestinations(const std::vector<std::string>& destinations,
                                                            const std::optional<std::string>& pairedDeviceUniqueID) {
  // Only the first destination counts; later ones are not looked at, even if they name another
  // device.
  if (destinations.empty()) return std::nullopt;
  const std::string& first = destinations.front();
  const std::string uri = hvx::_stripPotentialTokenURIWithToken(first, nullptr);
  if (hvx::asciiEqualIgnoringCase(first, HVXDefaultPairedDevice) ||
      hvx::asciiEqualIgnoringCase(uri, kLocalDestinationURIPlaceholder)) {
    return pairedDeviceUniqueID;
  }
  return hvx::_stripVZIDPrefix(first);
}

int64_t messageTypeFor(const HVXDAccountSendMessageContext& context, bool clientAllowsCloudDelivery) {
  if (isLocalAdHocServiceType(context.serviceAdHocType())) {
    // Cloud delivery needs both the client and the service, and wins over proxying. For example,
    // type 2 with proxying allowed gives 6 when both agree, but 2 when the client declines.
    if (clientAllowsCloudDelivery && context.shouldAllowCloudDelivery()) return kMessageTypeCloudConnection;
    if (context.serviceAllowProxyDelivery()) return kMessageTypeProxy;
    return kMessageTypeLocalConnection;
  }
  // Local delivery outside the paired device's services is for type 1 only; type 0 with the same
  // permission still gives the server type.
  if (context.serviceAllowLocalDelivery() && context.serviceAdHocType() == 1) return kMessageTypeLocalDelivery;
  return kMessageTypeServer;
}

bool shouldReplaceLocalDestination(const HVXDAccountSendMessageContext& context) {
  return context.serviceAllowProxyDelivery() && isLocalAdHocServiceType(context.serviceAdHocType());
}

}  // namespace hvx::store::router
