#pragma once

namespace hvx::links {

// Installs the real link-preferences manager and the inert proximity link manager, link-manager
// factory and cellular link monitor (the one of a device without telephony) as the program's
// factories; the real subsystem's, set later, replace them. Any thread.
void installInertFactories();

}  // namespace hvx::links
