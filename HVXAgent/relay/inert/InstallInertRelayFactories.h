#pragma once

namespace hvx::relay {

// Installs the inert relay allocator as the program's factory; the real subsystem's, set
// later, replaces it. Any thread.
void installInertFactories();

}  // namespace hvx::relay
