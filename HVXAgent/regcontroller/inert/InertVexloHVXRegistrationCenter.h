#pragma once

#include <utility>

#include "HVXAgent/neighbours/api/InertCompletion.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"

namespace hvx::regcontroller {

// Stands in for the device registration center: sends nothing. A hard deregistration still
// completes, so the daemon that asked for it shuts down.
class InertVexloHVXRegistrationCenter final : public ::HVXVexloHVXRegistrationCenter {
 public:
  void logState() override { logNotYetAvailable("HVXVexloHVXRegistrationCenter", "logState"); }
  void sendHardDeregisterCompletionBlock(UniqueFunction<void()> completion) override {
    logNotYetAvailable("HVXVexloHVXRegistrationCenter", "sendHardDeregisterCompletionBlock");
    completeOnMainOnce(std::move(completion));
  }
};

}  // namespace hvx::regcontroller
