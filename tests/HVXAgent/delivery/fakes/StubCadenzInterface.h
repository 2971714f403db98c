/*
 * Answers each admission check with true inside the call itself, whatever the values, priority and
 * queue are, so a caller's completion has already run when the check returns. The forced check
 * behaves like the plain one, and clearing the cache does nothing because no answer is stored. The
 * two sync flags are plain storage and do not influence the answers.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/delivery/api/HVXCadenzInterface.h"

namespace hvx::testing {

// An admission interface that allows every message at once and keeps the delegate and the sync
// flags; tests derive from it to record what they look at.
class StubCadenzInterface : public ::HVXCadenzInterface {
 public:
  void checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(std::vector<std::string>, int64_t,
                                                                             const std::string&,
                                                                             const platform::Queue&,
                                                                             Completion completion) override {
    // Runs on the caller's stack and not on the queue passed in; an empty completion is skipped.
    if (completion) completion(true);
  }
  void forceCheckAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(std::vector<std::string>, int64_t,
                                                                                  const std::string&,
                                                                                  const platform::Queue&,
                                                                                  Completion completion) override {
    if (completion) completion(true);
  }
  void clearAdmissionCheckCache() override {}
  bool initialSyncInProgress() const override { return initialSync_; }
  void setInitialSyncInProgress(bool inProgress) override { initialSync_ = inProgress; }
  bool reunionSyncInProgress() const override { return reunionSync_; }
  void setReunionSyncInProgress(bool inProgress) override { reunionSync_ = inProgress; }
  std::weak_ptr<HVXCadenzInterfaceDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<HVXCadenzInterfaceDelegate> delegate) override { delegate_ = std::move(delegate); }

 private:
  bool initialSync_ = false;
  bool reunionSync_ = false;
  // Held weakly: the stub does not keep the delegate alive, so delegate() may hand out an expired
  // pointer.
  std::weak_ptr<HVXCadenzInterfaceDelegate> delegate_;
};

}  // namespace hvx::testing
