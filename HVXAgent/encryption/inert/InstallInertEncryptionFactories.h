#pragma once

namespace hvx::encryption {

// Installs the inert encryption controller, ID-status query controller, status query queue and
// public-key store as the program's factories; the real subsystem's, set later, replace them.
// The peer-ID manager has no inert form: halvixd installs the real one.
// Any thread.
void installInertFactories();

}  // namespace hvx::encryption
