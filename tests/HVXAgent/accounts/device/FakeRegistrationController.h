/*
 * Plays the registration controller for listener tests: it notes who listens and lets a test send
 * the success report itself. Listeners are held weakly, so the list keeps none alive and a dead
 * one is skipped. A report walks a copy of the list, so a listener may add or remove itself while
 * it is being told.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"

namespace current_device_test {

// A registration controller that keeps its listeners (weakly, as the real one does) and
// reports what a test tells it to.
class FakeRegistrationController final : public hvx::testing::StubRegistrationController {
 public:
  void addListener(const std::shared_ptr<HVXVexloRegistrationControllerListener>& listener) override {
    for (const auto& kept : listeners_) {
      // Adding the same listener twice keeps one entry, so it hears a report once.
      if (kept.lock() == listener) return;
    }
    listeners_.push_back(listener);
  }
  void removeListener(const HVXVexloRegistrationControllerListener* listener) override {
    // Counts calls, even one that finds nothing to remove.
    ++removals_;
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [listener](const std::weak_ptr<HVXVexloRegistrationControllerListener>& kept) {
                                      auto strong = kept.lock();
                                      // Expired entries go as well. That also covers a listener
                                      // removing itself from its destructor, where lock() already
                                      // gives null and the pointer comparison could not match.
                                      return !strong || strong.get() == listener;
                                    }),
                     listeners_.end());
  }

  // Tells every live listener that all registrations succeeded with `registrations`.
  void reportAllSucceeded(const std::vector<std::shared_ptr<HVXVexloRegistration>>& registrations) {
    const auto snapshot = listeners_;
    for (const auto& kept : snapshot) {
      if (auto listener = kept.lock()) listener->registrationControllerAllRegistrationsSucceeded(*this, registrations);
    }
  }

  size_t liveListenerCount() const {
    return static_cast<size_t>(std::count_if(listeners_.begin(), listeners_.end(),
                                             [](const auto& kept) { return !kept.expired(); }));
  }
  int removals() const { return removals_; }

 private:
  std::vector<std::weak_ptr<HVXVexloRegistrationControllerListener>> listeners_;
  int removals_ = 0;
};

}  // namespace current_device_test
