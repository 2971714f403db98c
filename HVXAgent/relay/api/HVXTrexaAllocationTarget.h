#pragma once

#include <memory>
#include <string>

#include "HVXAgent/links/api/HVXGlobalLinkSessionInfo.h"
#include "platform/value/ValueDictionary.h"

// Where a ready relay allocation goes: to the session it was asked for, or, for the default
// paired device, to the global link that the tunnel brings up. Sessions and the tunnel sit above
// the relay, so halvixd hands the allocator a target that asks them; without one no session is
// found and the default paired device's link is not brought up. Main queue.
class HVXTrexaAllocationTarget {
 public:
  // The session side of an allocation: it connects through it and learns the relay session its
  // peer accepted.
  class Session {
   public:
    virtual ~Session() = default;
    virtual void connectToTXServerWithSessionInfo(const hvx::ValueDictionary& sessionInfo) = 0;
    virtual void setAcceptedRelaySession(const std::string& relaySessionID) = 0;
  };

  virtual ~HVXTrexaAllocationTarget() = default;
  // The session of that unique ID, or none.
  virtual std::shared_ptr<Session> sessionWithUniqueID(const std::string& uniqueID) = 0;
  virtual void connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo& sessionInfo) = 0;
};
