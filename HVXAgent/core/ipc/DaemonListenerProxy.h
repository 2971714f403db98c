#pragma once

#include <memory>

#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "platform/ipc/QLBroadcastProxy.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/ipc/QLRemoteObject.h"

namespace hvx {

// Typed events for clients: each returns the event table as a C++ interface whose every method
// encodes its event (DaemonListenerProtocolEncoder) and sends it, once, before returning. An
// event that the transport cannot take (a client gone, a send queue full) is dropped for that
// client only. Never null. Each method runs on the caller's thread.

// Sends to every client of a broadcast proxy (QLRemoteObjectBroadcaster).
std::unique_ptr<HVXDaemonListenerProtocol> makeDaemonListenerProxy(std::shared_ptr<QLBroadcastProxy> broadcast);

// Sends to the one client of an event proxy, with `context` (may be null).
std::unique_ptr<HVXDaemonListenerProtocol> makeDaemonListenerProxy(std::shared_ptr<QLRemoteObject> client,
                                                                   std::shared_ptr<QLMessageContext> context = nullptr);

// The event proxy of one admitted client: a QLRemoteObject on its (already resumed) connection
// speaking the event table with secure coding forced. Null when the connection is missing.
std::shared_ptr<QLRemoteObject> createDaemonEventProxy(std::shared_ptr<platform::IpcConnection> connection);

}  // namespace hvx
