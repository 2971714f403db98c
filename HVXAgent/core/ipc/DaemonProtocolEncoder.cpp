/*
 * Turns typed request methods into encoded messages for a sink. The macro near the end expands the
 * operation list into one method per request, each forwarding to send(), which converts the
 * arguments, checks them against the request's table entry and picks one of two message forms.
 */
#include "HVXAgent/core/ipc/DaemonProtocolEncoder.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "HVXAgent/core/ipc/ArgumentChecker.h"
#include "HVXAgent/core/ipc/ArgumentTraits.h"
#include "HVXAgent/core/ipc/CallEncoding.h"
#include "HVXAgent/core/ipc/ProtocolTable.h"

namespace hvx {

DaemonProtocolEncoder::DaemonProtocolEncoder(Sink sink, int64_t priority)
    : sink_(std::move(sink)), priority_(priority) {}

template <ArgumentKind... K, class... A>
void DaemonProtocolEncoder::send(DaemonRequest request, A&... arguments) {
  const ProtocolOperation& operation = ProtocolTable::daemonProtocol().operation(request);
  EncodedCall call;
  // Braced initialisation converts left to right, so descriptors are numbered in argument order.
  Value::Array values{ArgumentTraits<K>::toValue(arguments, call.descriptors)...};
  // A refusal throws before sink_ is called, and the local `call` is destroyed with the
  // descriptors already collected in it.
  ArgumentCheckResult check = checkCallArguments(operation, values, call.descriptors.size());
  if (!check.accepted()) throw std::invalid_argument("cannot encode a request: " + check.refusal);
  if (operation.disposition == OperationDisposition::FromHandOver) {
    call.message = encodeDescriptorHandOver(values[0], values[1]);
  } else {
    // Only this form carries priority_. A hand-over is built without one, and the endpoint gives
    // its context priority 0.
    call.message = encodeCall(operation.selector, std::move(values), priority_);
  }
  sink_(std::move(call));
}

#define HVX_REQUEST(family, selector, method, disposition, ...)                    \
  void DaemonProtocolEncoder::method(HVX_PP_PARAMS(__VA_ARGS__)) {                 \
    send<HVX_PP_KINDS(__VA_ARGS__)>(DaemonRequest::method __VA_OPT__(, HVX_PP_NAMES(__VA_ARGS__))); \
  }
#include "HVXAgent/core/ipc/HVXDaemonProtocolOperations.inc"
#undef HVX_REQUEST

}  // namespace hvx
