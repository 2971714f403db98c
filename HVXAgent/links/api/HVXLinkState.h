#pragma once

#include <cstdint>

// A link's state. Only HVXLinkStateConnected is usable: the link manager selects and sends over
// a link only in that state.
enum HVXLinkState : uint64_t {
  HVXLinkStateNotReady = 0,
  HVXLinkStateCantConnect = 1,
  HVXLinkStateConnecting = 2,
  HVXLinkStateSuspended = 3,
  HVXLinkStateConnected = 4,
  HVXLinkStateDisconnecting = 5,
  HVXLinkStateDisconnected = 6,
};

// The state's fixed nine-character report text ("Not Ready", "Cant Conn", "Connectin",
// "Suspended", "Connected", "Discnting", " Discnted"); "UnexpectedState" above 6. Any thread.
const char* HVXLinkStateString(uint64_t state);
