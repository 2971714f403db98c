#pragma once

namespace hvx::accounts {

// Installs the inert account registry, current device and central registration listener as the
// program's factories; the real subsystem's, set later, replace them. Any thread.
void installInertFactories();

}  // namespace hvx::accounts
