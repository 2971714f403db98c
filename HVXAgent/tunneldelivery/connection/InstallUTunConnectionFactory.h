#pragma once

namespace hvx::tunneldelivery {

// halvixd's message connections: the tunnel peers make the companion connection in place of
// the inert one.
void installUTunConnectionFactory();

}  // namespace hvx::tunneldelivery
