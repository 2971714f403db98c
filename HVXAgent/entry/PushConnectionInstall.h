#pragma once

#include <string>

namespace hvx::entry {

// Gives the handler of the daemon's push port a connection to the push server named in the
// root's conf/push-server.plist, on a queue of its own, and starts it. Without the file (or with
// one it refuses) the handler stays the recording stand-in: never connected, logged once.
// runHalvixd calls it once, before the daemon is made.
void installPushConnection(const std::string& portName);

}  // namespace hvx::entry
