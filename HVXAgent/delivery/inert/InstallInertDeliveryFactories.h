#pragma once

namespace hvx::delivery {

// Installs the inert usage-budget admission interface and traffic monitor as the program's
// factories; the real subsystem's, set later, replace them. Any thread.
void installInertFactories();

}  // namespace hvx::delivery
