#pragma once

namespace hvx::entry {

// Installs the daemon object as the request handlers' frame and the client request handlers
// the daemon forwards to (account set-up, add and the per-account requests).
void installRequestHandlers();

}  // namespace hvx::entry
