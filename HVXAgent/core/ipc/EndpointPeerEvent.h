#pragma once

#include <memory>
#include <string>

#include "platform/ipc/IpcConnection.h"
#include "platform/ipc/IpcPeerEvent.h"
#include "platform/log/LogHandle.h"

namespace hvx {

// What both daemon endpoints do with a peer event before reading it: an invalid connection is
// reported to its request proxy and cancelled, an interruption or an imminent termination is only
// logged (each line starting with `connectionLabel`, e.g. "Connection"). True for a message event,
// which the caller reads (its message may still be missing); false when nothing is left to do.
// The endpoint's queue.
bool endpointShouldReadPeerEvent(const std::shared_ptr<platform::IpcConnection>& connection,
                                 const platform::IpcPeerEvent& event, LogHandle log,
                                 const std::string& connectionLabel);

}  // namespace hvx
