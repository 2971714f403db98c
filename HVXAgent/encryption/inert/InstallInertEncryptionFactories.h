#pragma once

namespace hvx::encryption {

// Installs the inert encryption controller, ID-status query controller, peer-ID manager and
// public-key store as the program's factories; the real subsystem's, set later, replace them.
// Any thread.
void installInertFactories();

}  // namespace hvx::encryption
