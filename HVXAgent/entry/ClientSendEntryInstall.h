#pragma once

namespace hvx::entry {

// Installs the client send entry over the daemon's client registry and broadcast queues, and
// the resource availability of the stored deliveries.
void installClientSendEntry();

}  // namespace hvx::entry
