#pragma once

#include <memory>
#include <string>

#include "HVXAgent/relay/api/HVXTrexaAllocationTarget.h"

namespace hvx::entry {

// The relay allocator's target in halvixd: a session's allocation goes to the session
// controller's session of that ID, the default paired device's to the tunnel controller, each
// looked up when the allocation is ready.
class TrexaAllocationTargetAdapter final : public HVXTrexaAllocationTarget {
 public:
  std::shared_ptr<Session> sessionWithUniqueID(const std::string& uniqueID) override;
  void connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo& sessionInfo) override;
};

}  // namespace hvx::entry
