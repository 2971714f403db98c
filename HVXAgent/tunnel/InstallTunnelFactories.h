#pragma once

namespace hvx::tunnel {

// Installs the tunnel controller as the program's factory (in place of the inert one). Any thread.
void installTunnelFactories();

}  // namespace hvx::tunnel
