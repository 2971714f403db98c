#pragma once

#include <memory>

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"

namespace hvx::regcontroller {

// Stands in for the registration controller until it is built: registers nothing and drops
// listeners without calling them.
class InertVexloRegistrationController final : public ::HVXVexloRegistrationController {
 public:
  void addListener(const std::shared_ptr<HVXVexloRegistrationControllerListener>&) override {
    logNotYetAvailable("HVXVexloRegistrationController", "addListener");
  }
  void removeListener(const HVXVexloRegistrationControllerListener*) override {}
};

}  // namespace hvx::regcontroller
