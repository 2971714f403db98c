#pragma once

#include <memory>

#include "platform/value/ValueDictionary.h"

class HVXLinkDelegate;

// The option of a global link's start, and of the session information its relay allocation
// carries, that forces the relay path.
inline constexpr const char* HVXGlobalLinkOptionForceRelayKey = "HVXGlobalLinkOptionForceRelay";

// The session information a global link is connected with: the relay allocator's keys (relay
// session ID, token, key, relay address) and a session's options as `values`, which reach the
// global link as they are, and the object that receives the link's events and packets instead of
// the link manager's delegate (the "alternate-delegate" of the session info; none for the
// default paired device).
struct HVXGlobalLinkSessionInfo {
  hvx::ValueDictionary values;
  std::weak_ptr<HVXLinkDelegate> alternateDelegate;
};
