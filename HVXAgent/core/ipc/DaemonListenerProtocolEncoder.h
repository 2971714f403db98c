#pragma once

#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/core/ipc/DaemonEvent.h"
#include "HVXAgent/core/ipc/EncodedCall.h"
#include "platform/base/UniqueFunction.h"

namespace hvx {

// The daemon side of the event table, from which its event proxies are made: each method encodes
// its event as a message of the call encoding (no priority) and hands it to the sink, once,
// before returning (a descriptor argument moves into the encoded call). A set's repeated elements
// are left out. An argument that cannot travel as its kind (a number that is not one, a uid
// inside a dictionary) is a programming error: std::invalid_argument, nothing handed to the
// sink. Runs on the caller's thread.
class DaemonListenerProtocolEncoder final : public HVXDaemonListenerProtocol {
 public:
  using Sink = UniqueFunction<void(EncodedCall)>;

  explicit DaemonListenerProtocolEncoder(Sink sink);

#define HVX_EVENT(family, selector, method, ...) void method(HVX_PP_PARAMS(__VA_ARGS__)) override;
#include "HVXAgent/core/api/HVXDaemonListenerProtocolOperations.inc"
#undef HVX_EVENT

 private:
  template <ArgumentKind... K, class... A>
  void send(DaemonEvent event, A&... arguments);

  Sink sink_;
};

}  // namespace hvx
