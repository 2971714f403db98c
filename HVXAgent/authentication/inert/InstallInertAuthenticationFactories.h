#pragma once

namespace hvx::authentication {

// Installs the inert account authentication and phone-number identification centers as the
// program's factories. Call before first use; the real subsystem's factories, set later,
// replace them. Any thread.
void installInertFactories();

}  // namespace hvx::authentication
