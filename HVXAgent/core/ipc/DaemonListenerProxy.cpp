/*
 * Joins the typed event interface to the transport. Each proxy is an encoder whose sink turns the
 * encoded call into a QLInvocation and sends it to all clients of a broadcast or to a single one.
 */
#include "HVXAgent/core/ipc/DaemonListenerProxy.h"

#include <optional>
#include <utility>

#include "HVXAgent/core/ipc/DaemonListenerProtocolEncoder.h"
#include "HVXAgent/core/ipc/InvocationCalls.h"
#include "HVXAgent/core/ipc/ProtocolTableAdapter.h"

namespace hvx {

std::unique_ptr<HVXDaemonListenerProtocol> makeDaemonListenerProxy(std::shared_ptr<QLBroadcastProxy> broadcast) {
  return std::make_unique<DaemonListenerProtocolEncoder>([broadcast = std::move(broadcast)](EncodedCall call) {
    std::optional<QLInvocation> invocation = invocationFromEncodedCall(std::move(call));
    // Without an invocation or a broadcast proxy the event is dropped, and the caller is not told.
    if (invocation && broadcast) broadcast->forwardInvocation(*invocation);
  });
}

std::unique_ptr<HVXDaemonListenerProtocol> makeDaemonListenerProxy(std::shared_ptr<QLRemoteObject> client,
                                                                   std::shared_ptr<QLMessageContext> context) {
  // The sink shares ownership of client and context, so the raw context pointer passed on each
  // send stays valid while the proxy lives.
  return std::make_unique<DaemonListenerProtocolEncoder>(
      [client = std::move(client), context = std::move(context)](EncodedCall call) {
        std::optional<QLInvocation> invocation = invocationFromEncodedCall(std::move(call));
        if (invocation && client) client->sendInvocation(*invocation, context.get());
      });
}

std::shared_ptr<QLRemoteObject> createDaemonEventProxy(std::shared_ptr<platform::IpcConnection> connection) {
  return QLRemoteObject::create(std::move(connection), ProtocolTableAdapter::daemonListenerProtocol(), true, true);
}

}  // namespace hvx
