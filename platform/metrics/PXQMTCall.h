#pragma once

#include <cstdint>

// The call metrics of the platform's metrics library (PXQMT) that the relay-test invitation
// sessions record when a peer's accept, relay initiate or relay update arrives. Each call hands
// one submission, its four arguments in the order written here (flags as 1 or 0), to the
// process's PXQMTRegistrationSink, like the registration metrics (docs/formats.md, "Call
// metrics"). Calls never fail towards the caller. Any thread.

// `first` (0), whether this side initiated the conference, whether it is a video call, and one
// more flag: 0 for the accept and the relay update, whether the system is locked for the relay
// initiate.
void PXQMTLogCallAcceptReceived(int64_t first, bool isInitiator, bool isVideo, bool extra);
void PXQMTLogCallRelayInitiateReceived(int64_t first, bool isInitiator, bool isVideo, bool isSystemLocked);
void PXQMTLogCallRelayUpdatedReceived(int64_t first, bool isInitiator, bool isVideo, bool extra);
