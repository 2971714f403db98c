/*
 * Walks the tracked registrations in their order and looks for one that registers a phone number.
 */
#include "HVXAgent/lifecycle/TrackedPhoneNumber.h"

#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"

namespace hvx::lifecycle {

std::optional<std::string> trackedPhoneNumber() {
  auto controller = ::HVXVexloRegistrationController::sharedInstance();
  auto tracked = controller ? controller->trackedRegistrations() : std::nullopt;
  for (const auto& record : tracked.value_or(::HVXVexloRegistrationController::RegistrationList{})) {
    // The first match ends the search with whatever number it holds; later records aren't tried.
    // Null records are skipped.
    if (record && record->registrationType() == kHVXRegistrationTypePhoneNumber) return record->phoneNumber();
  }
  return std::nullopt;
}

}  // namespace hvx::lifecycle
