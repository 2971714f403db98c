#pragma once

#include <string>

#include "platform/value/ValueDictionary.h"

// A real-time session, as the relay allocator reaches it. Main queue. The defaults do nothing.
class HVXDSession {
 public:
  virtual ~HVXDSession() = default;

  // Connects the session's global link through the relay allocation of `sessionInfo`
  // (docs/formats.md, "Relay allocation").
  virtual void connectToTXServerWithSessionInfo(const hvx::ValueDictionary& sessionInfo) { (void)sessionInfo; }
  // The relay session the peer accepted.
  virtual void setAcceptedRelaySession(const std::string& relaySessionID) { (void)relaySessionID; }
};
