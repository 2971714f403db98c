#pragma once

namespace hvx::entry {

// Installs the daemon object as the request handlers' frame and the client request handlers
// the daemon forwards to (account set-up, add and the per-account requests; the device-wide
// registration, sign-in, registration-control and report requests; the local-pairing requests;
// the companion requests).
void installRequestHandlers();

}  // namespace hvx::entry
