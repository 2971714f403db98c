/*
 * Fans one controller event out to the callbacks kept so far. create() links the object to the
 * shared registration controller, whose success report arrives in
 * registrationControllerAllRegistrationsSucceeded and goes on to
 * _callBlocksWithResultRegistrationsError, which walks the list. The list and the link to the
 * controller are the only state, and no lock guards them, so calls have to stay on one queue.
 */
#include "HVXAgent/accounts/HVXDRegistrationListener.h"

#include <utility>

#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "platform/log/QLLog.h"

namespace hvx::accounts {

namespace {

constexpr hvx::LogHandle kRegistrationListenerLog = OSLogHandleForRegistrationCategory("RegistrationListener");

}  // namespace

std::shared_ptr<HVXDRegistrationListener> HVXDRegistrationListener::create() {
  auto listener = std::make_shared<HVXDRegistrationListener>(PrivateTag{});
  if (std::shared_ptr<HVXVexloRegistrationController> controller = HVXVexloRegistrationController::sharedInstance()) {
    // Held weakly, so the listener does not prolong the controller's life; once the controller is
    // gone, the destructor's lock() gives null and there is nothing to remove.
    listener->controller_ = controller;
    controller->addListener(listener);
  }
  QLLog(kRegistrationListenerLog, "Starting Up");
  return listener;
}

HVXDRegistrationListener::~HVXDRegistrationListener() {
  // Hands over the raw pointer because shared_from_this() no longer works here: the last shared
  // owner is already gone.
  if (std::shared_ptr<HVXVexloRegistrationController> controller = controller_.lock()) controller->removeListener(this);
}

void HVXDRegistrationListener::addBlockForRegistrationCompletion(RegistrationCompletion completion) {
  if (!completion) return;
  if (!completionBlocks_) completionBlocks_.emplace();
  completionBlocks_->push_back(std::move(completion));
}

void HVXDRegistrationListener::registrationControllerAllRegistrationsSucceeded(
    HVXVexloRegistrationController&, const std::vector<std::shared_ptr<HVXVexloRegistration>>& registrations) {
  QLLog(kRegistrationListenerLog, "Told all registrations succeeded, calling completion blocks");
  _callBlocksWithResultRegistrationsError(true, registrations, std::nullopt);
}

void HVXDRegistrationListener::_callBlocksWithResultRegistrationsError(
    bool result, const std::vector<std::shared_ptr<HVXVexloRegistration>>& registrations,
    const std::optional<HVXError>& error) {
  if (!completionBlocks_) return;
  // A copy: a callback may add callbacks (or replace the set) while the others are called.
  const CompletionBlocks blocks = *completionBlocks_;
  for (const RegistrationCompletion& block : blocks) block(result, registrations, error);
}

}  // namespace hvx::accounts
