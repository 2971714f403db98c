#pragma once

namespace hvx {

// Installs, as the program's factories, an inert stand-in for every neighbour of the daemon
// core that is not built yet: the registration centres and heartbeats, the account
// authentication and phone-number identification centres, the account
// registry and its companions, encryption and peer lookup, the usage budget and traffic monitor,
// the message stores, the link managers, the tunnel controller, the relay allocator, the
// session controller, the client-channel manager, the account sync, the two client endpoints
// and the restrictions. halvixd calls it first at start; a subsystem that lands then sets its
// own factory, which replaces the inert one. Any thread, before first use.
void installInertNeighbours();

}  // namespace hvx
