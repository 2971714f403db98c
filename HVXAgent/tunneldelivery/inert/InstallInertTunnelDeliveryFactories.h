#pragma once

namespace hvx::tunneldelivery {

// Installs the inert paired-device delivery and OTR controllers as the program's factories; the
// real subsystem's, set later, replace them. Any thread.
void installInertFactories();

}  // namespace hvx::tunneldelivery
