#include "HVXAgent/core/query/HVXDaemonQueryAdmission.h"

#include "platform/entitlements/QLDAuditToken.h"
#include "platform/foundation/HVXEntitlements.h"

namespace hvx::core {

const std::vector<std::string_view>& HVXDaemonQueryAdmission::entitlementsFor(HVXDaemonQueryRequestKind kind) {
  // The status requests reveal whether arbitrary handles are reachable (and the fresh one asks
  // the server under the user's identity), so they need what reading the cache needs.
  static const std::vector<std::string_view> readers = {kHVXIDQueryCacheEntitlement, kHVXMessagingEntitlement,
                                                        kHVXRegistrationEntitlement};
  static const std::vector<std::string_view> writers = {kHVXIDQueryCacheUpdateEntitlement};
  return kind == HVXDaemonQueryRequestKind::setIDStatus ? writers : readers;
}

bool HVXDaemonQueryAdmission::daemonQueryInterfaceShouldServeRequestFromPeer(::HVXDaemonMIGQueryInterface&,
                                                                             HVXDaemonQueryRequestKind kind,
                                                                             const platform::AuditToken& peer) {
  for (std::string_view entitlement : entitlementsFor(kind)) {
    if (QLDAuditTokenTaskHasEntitlement(peer, entitlement)) return true;
  }
  return false;
}

}  // namespace hvx::core
