#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/HVXDRegistrationListener.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::accounts {

// Stands in for the central registration listener: keeps the callbacks, as the real one does,
// but nothing ever registers, so it never calls them.
class InertRegistrationListener final : public ::HVXDRegistrationListener {
 public:
  void addBlockForRegistrationCompletion(RegistrationCompletion completion) override {
    logNotYetAvailable("HVXDRegistrationListener", "addBlockForRegistrationCompletion");
    if (!completion) return;
    std::lock_guard<std::mutex> lock(mutex_);
    completions_.push_back(std::move(completion));
  }

 private:
  std::mutex mutex_;
  std::vector<RegistrationCompletion> completions_;
};

}  // namespace hvx::accounts
