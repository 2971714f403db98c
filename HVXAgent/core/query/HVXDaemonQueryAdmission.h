#pragma once

#include <string_view>
#include <vector>

#include "HVXAgent/core/api/HVXDaemonMIGQueryInterfaceDelegate.h"

namespace hvx::core {

// The daemon's admission for the ID-status query endpoint, from the peer's entitlements alone
// (QLDAuditTokenTaskHasEntitlement: only a boolean true counts):
//   - "service-cache-request", "cached-id-status-query" and "id-status-query": any one of
//     kHVXIDQueryCacheEntitlement, kHVXMessagingEntitlement, kHVXRegistrationEntitlement;
//   - "set-id-status": kHVXIDQueryCacheUpdateEntitlement.
// Main queue (any thread would do: it keeps no state).
class HVXDaemonQueryAdmission final : public HVXDaemonMIGQueryInterfaceDelegate {
 public:
  // The entitlements of which one lets a peer make a request of `kind`, in the order tested.
  static const std::vector<std::string_view>& entitlementsFor(HVXDaemonQueryRequestKind kind);

  // True when the peer holds one of entitlementsFor(kind) as the boolean true.
  bool daemonQueryInterfaceShouldServeRequestFromPeer(::HVXDaemonMIGQueryInterface& queryInterface,
                                                      HVXDaemonQueryRequestKind kind,
                                                      const platform::AuditToken& peer) override;
};

}  // namespace hvx::core
