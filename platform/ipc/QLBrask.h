#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/IpcConnection.h"
#include "platform/ipc/IpcListener.h"
#include "platform/ipc/IpcMessage.h"
#include "platform/runtime/Queue.h"

// The IPC message service as the daemon's endpoints and the client library call it.

// Gets every event of one peer connection, on the connection's queue.
using QLBraskPeerEventHandler = platform::IpcConnection::EventHandler;
// Gets the reason a listener ended.
using QLBraskErrorHandler = std::function<void(const std::string& reason)>;

// Creates the listener of the endpoint `name` (not yet accepting: call resume()). Success: the
// listener; every accepted peer's events go to `peerHandler` on `queue`. Failure: null, with
// the reason logged (run/ missing, a live listener already has the name). `invalidHandler` runs
// once on `queue` when the listener ends: cancelled, or accepting failed for good.
// `interruptedHandler` is kept for callers that name both: a Linux listener is never
// interrupted (accepting pauses briefly when descriptors run out, and resumes by itself).
// Any thread.
std::shared_ptr<platform::IpcListener> QLBraskCreateServerConnection(std::string_view name,
                                                                     QLBraskErrorHandler invalidHandler,
                                                                     QLBraskErrorHandler interruptedHandler,
                                                                     QLBraskPeerEventHandler peerHandler,
                                                                     platform::Queue queue);

// Connects to the endpoint `name` of the current root. Success: a resumed connection whose
// events and messages go to `handler` on `queue`; its audit token names the listening process.
// Failure: null with a reason in `error` (no listener, backlog full, run/ missing). Never
// blocks. Any thread.
std::shared_ptr<platform::IpcConnection> QLBraskCreateConnectionForService(std::string_view name,
                                                                           QLBraskPeerEventHandler handler,
                                                                           platform::Queue queue,
                                                                           std::string* error = nullptr);

// An empty reply to `request`, to be filled and sent with sendReply on the connection it came
// from. None when `request` is not of kind message (a reply or an event cannot be answered).
// Pure; any thread.
std::optional<platform::IpcMessage> QLBraskCreateReply(const platform::IpcMessage& request);

namespace platform {

// The connected, non-blocking socket of the endpoint `name`; empty with a reason when there is
// no listener. Any thread.
hvx::UniqueFd connectToIpcEndpoint(std::string_view name, std::string* error);

}  // namespace platform
