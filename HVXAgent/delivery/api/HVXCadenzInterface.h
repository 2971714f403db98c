#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/delivery/api/HVXCadenzInterfaceDelegate.h"
#include "platform/base/UniqueFunction.h"
#include "platform/instances/SharedInstance.h"
#include "platform/runtime/Queue.h"

// The usage-budget admission interface: asks the usage-budget service whether a send may go
// now, caches the grants the service says stay valid, meters what went to the paired device and
// tells its delegate when resources become available again. Any queue; its state is guarded by
// its locks.
class HVXCadenzInterface : public hvx::SharedInstance<HVXCadenzInterface> {
 public:
  // true: the message may be sent now; false: not now.
  using Completion = hvx::UniqueFunction<void(bool canSend)>;

  virtual ~HVXCadenzInterface() = default;

  // Whether a message of `priority` (100, 200 or 300) under the usage-budget identifiers
  // `values` (may be empty) may be sent now. Call it on `fromQueue`, a serial queue. The
  // completion (may be empty) is called exactly once: inline when the answer is known without
  // the service (a cached grant, a pass-through, no service), else later on `fromQueue`.
  // `logString` only appears in the log.
  virtual void checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
      std::vector<std::string> values, int64_t priority, const std::string& logString,
      const platform::Queue& fromQueue, Completion completion) = 0;
  // The same, never answered from the cache (a grant it receives is still cached).
  virtual void forceCheckAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
      std::vector<std::string> values, int64_t priority, const std::string& logString,
      const platform::Queue& fromQueue, Completion completion) = 0;

  // Empties the cache of admitted identifiers. Any thread.
  virtual void clearAdmissionCheckCache() = 0;

  // The initial-sync and reunion-sync in-progress flags, which tag the questions asked while
  // they are set; setting the value a flag has already does nothing. Any thread.
  virtual bool initialSyncInProgress() const = 0;
  virtual void setInitialSyncInProgress(bool inProgress) = 0;
  virtual bool reunionSyncInProgress() const = 0;
  virtual void setReunionSyncInProgress(bool inProgress) = 0;

  // The delegate (held weakly) told on the main queue when resources become available.
  virtual std::weak_ptr<HVXCadenzInterfaceDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<HVXCadenzInterfaceDelegate> delegate) = 0;
};
