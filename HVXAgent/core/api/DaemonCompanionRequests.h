#pragma once

#include "HVXAgent/core/api/DaemonCompanionRequestList.h"
#include "HVXAgent/core/api/ProtocolMacros.h"
#include "platform/base/UniqueFd.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

class QLLocalObject;
class QLMessageContext;

namespace hvx::core {

// The handler delegate of the companion requests: the local and reunion sync notices, the
// sub-services and Bluetooth identifier of a paired device, the proximity radio requests and the
// accessory relay token requests. The daemon keeps decoding and dispatch and forwards each, with
// its message context, to the instance halvixd installs (hvx::Instances); with none installed a
// request is logged as not yet available and dropped. Each handler is the request's method
// followed by its arguments in the request table's order and the context. Main queue.
class DaemonCompanionRequests : public hvx::SharedInstance<DaemonCompanionRequests> {
 public:
  virtual ~DaemonCompanionRequests() = default;

#define HVX_COMPANION_REQUEST_HANDLER(method, ...)                                                       \
  virtual void HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_PARAMS(__VA_ARGS__) __VA_OPT__(, ) const QLMessageContext& \
                                                       context) = 0;
  HVX_DAEMON_COMPANION_REQUESTS(HVX_COMPANION_REQUEST_HANDLER)
#undef HVX_COMPANION_REQUEST_HANDLER

  // A descriptor a client hands in (`braskObject:objectContext:`), owned from here on: a socket
  // for one of the client's sessions; one that no session takes is closed.
  virtual void braskObjectObjectContextMessageContext(hvx::UniqueFd object,
                                                      const std::optional<hvx::ValueDictionary>& objectContext,
                                                      const QLMessageContext& context) = 0;

  // A client holding the local-pairing entitlement is leaving the registry: what it set for the
  // paired-device peer is taken back. Called by the registry with its removal of the client's
  // sync flags; may be called under the registry's lock, so it must not call back into it.
  virtual void localPairingClientRemoved(const QLLocalObject* localObject) = 0;
};

}  // namespace hvx::core
