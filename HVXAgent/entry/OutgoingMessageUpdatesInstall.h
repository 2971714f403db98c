#pragma once

namespace hvx::entry {

// Installs the broadcast of updates about stored outgoing messages over the daemon's broadcast
// queues.
void installOutgoingMessageUpdates();

}  // namespace hvx::entry
