#pragma once

namespace hvx::links {

// Installs the inert link-preferences manager and proximity link manager as the program's
// factories; the real subsystem's, set later, replace them. Any thread.
void installInertFactories();

}  // namespace hvx::links
