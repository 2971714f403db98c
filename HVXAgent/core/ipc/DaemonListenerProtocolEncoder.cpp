#include "HVXAgent/core/ipc/DaemonListenerProtocolEncoder.h"

#include <string>
#include <utility>

#include "HVXAgent/core/ipc/ArgumentChecker.h"
#include "HVXAgent/core/ipc/ArgumentTraits.h"
#include "HVXAgent/core/ipc/CallEncoding.h"
#include "HVXAgent/core/ipc/ProtocolTable.h"
#include "platform/ipc/IpcLog.h"
#include "platform/log/QLLog.h"

namespace hvx {

DaemonListenerProtocolEncoder::DaemonListenerProtocolEncoder(Sink sink) : sink_(std::move(sink)) {}

template <ArgumentKind... K, class... A>
void DaemonListenerProtocolEncoder::send(DaemonEvent event, A&... arguments) {
  const ProtocolOperation& operation = ProtocolTable::daemonListenerProtocol().operation(event);
  EncodedCall call;
  // Braced initialisation converts left to right, so descriptors are numbered in argument order.
  Value::Array values{ArgumentTraits<K>::toValue(arguments, call.descriptors)...};
  ArgumentCheckResult check = checkCallArguments(operation, values, call.descriptors.size());
  // An event's arguments often carry what a peer sent (an invitation's payload may hold a uid);
  // one that cannot travel is dropped, never the daemon.
  if (!check.accepted()) {
    QLWarn(platform::kIpcLog, "IPC: not sending event %s: %s", operation.selector, check.refusal);
    return;
  }
  call.message = encodeCall(operation.selector, std::move(values));
  sink_(std::move(call));
}

#define HVX_EVENT(family, selector, method, ...)                                                  \
  void DaemonListenerProtocolEncoder::method(HVX_PP_PARAMS(__VA_ARGS__)) {                        \
    send<HVX_PP_KINDS(__VA_ARGS__)>(DaemonEvent::method __VA_OPT__(, HVX_PP_NAMES(__VA_ARGS__))); \
  }
#include "HVXAgent/core/api/HVXDaemonListenerProtocolOperations.inc"
#undef HVX_EVENT

}  // namespace hvx
