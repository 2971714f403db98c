#pragma once

#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/core/ipc/DecodedCall.h"
#include "HVXAgent/core/ipc/DispatchOutcome.h"

namespace hvx {

// Delivers a decoded event to a client's listener: calls the event's method once with the call's
// arguments (an IPC object's descriptor moves to the listener). Success: Performed (every event
// has a method). A call decoded against the request table is a programming error:
// std::invalid_argument. Runs on the caller's queue.
DispatchOutcome dispatchEvent(DecodedCall& call, HVXDaemonListenerProtocol& listener);

}  // namespace hvx
