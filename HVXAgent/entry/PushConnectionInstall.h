#pragma once

#include <string>

namespace hvx::entry {

// Gives the handler of the daemon's push port a connection to the push server named in the
// root's conf/push-server.plist, on the main queue, and starts it. Without the file (or with
// one it refuses) the handler stays the recording stand-in: never connected, logged once.
// runHalvixd calls it once, before the daemon is made.
void installPushConnection(const std::string& portName);

// Makes the push-channel delivery class (PXMessageDelivery::VPNSMessageDeliveryClass) the one that
// sends over the connection of the handler of `portName` (none yet, or none configured: sends
// fail as not connected), and files the push connection's error domain as the optional push
// service library's "VPSErrorDomain". installFactories calls it.
void installPushMessageDelivery(const std::string& portName);

}  // namespace hvx::entry
