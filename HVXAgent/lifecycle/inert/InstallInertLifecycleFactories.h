#pragma once

namespace hvx::lifecycle {

// Installs the inert account sync as the program's factory; the real subsystem's, set later,
// replaces it. Any thread.
void installInertFactories();

}  // namespace hvx::lifecycle
