#pragma once

namespace hvx::tunnel {

// Installs the inert tunnel controller as the program's factory; the real subsystem's, set
// later, replaces it. Any thread.
void installInertFactories();

}  // namespace hvx::tunnel
