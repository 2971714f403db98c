#pragma once

namespace hvx::accounts {

// Installs the inert account registry, current device, central registration listener and the
// accounts' registration side as the program's factories; the real subsystem's, set later,
// replace them. Any thread.
void installInertFactories();

}  // namespace hvx::accounts
