#pragma once

namespace hvx::store {

// Installs the inert message stores and migrator as the program's factories; the real
// subsystem's, set later, replace them. Any thread.
void installInertFactories();

}  // namespace hvx::store
