#pragma once

namespace hvx::lifecycle {

// Installs the account's registration side of this subsystem as the program's factory (in
// place of the inert one). Any thread.
void installLifecycleFactories();

}  // namespace hvx::lifecycle
