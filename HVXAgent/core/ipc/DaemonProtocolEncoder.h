#pragma once

#include <cstdint>

#include "HVXAgent/core/ipc/DaemonRequest.h"
#include "HVXAgent/core/ipc/EncodedCall.h"
#include "HVXAgent/core/ipc/HVXDaemonProtocol.h"
#include "platform/base/UniqueFunction.h"

namespace hvx {

// The client side of the request table: each method encodes its call and hands it to the sink,
// once, before returning (a descriptor given to braskObjectObjectContext moves into the encoded
// call). Calls are messages of the call encoding with this encoder's priority; braskObject:
// objectContext: becomes a descriptor hand-over message. A set's repeated elements are left out.
// An argument that cannot travel as its kind (a number that is not one, a uid inside a
// dictionary) is a programming error: std::invalid_argument, nothing handed to the sink.
// Runs on the caller's thread.
class DaemonProtocolEncoder final : public HVXDaemonProtocol {
 public:
  using Sink = UniqueFunction<void(EncodedCall)>;

  // `priority`: 0 (none), 100, 200 or 300, written into every call.
  explicit DaemonProtocolEncoder(Sink sink, int64_t priority = 0);

#define HVX_REQUEST(family, selector, method, disposition, ...) void method(HVX_PP_PARAMS(__VA_ARGS__)) override;
#include "HVXAgent/core/ipc/HVXDaemonProtocolOperations.inc"
#undef HVX_REQUEST

 private:
  template <ArgumentKind... K, class... A>
  void send(DaemonRequest request, A&... arguments);

  Sink sink_;
  int64_t priority_;
};

}  // namespace hvx
