#pragma once

namespace hvx::sessions {

// Installs the inert session controller as the program's factory; the real subsystem's, set
// later, replaces it. Any thread.
void installInertFactories();

}  // namespace hvx::sessions
