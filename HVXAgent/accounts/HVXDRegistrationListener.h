#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "HVXAgent/accounts/api/HVXDRegistrationListener.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationControllerListener.h"

class HVXVexloRegistrationController;

namespace hvx::accounts {

// The central registration listener: a listener of the registration controller that runs every
// kept callback each time the controller reports that all registrations succeeded. Callbacks
// stay for the life of the process and hear every later report; one added while a report is
// being delivered hears only the later ones. Main queue, like the controller.
class HVXDRegistrationListener final : public ::HVXDRegistrationListener,
                                       public HVXVexloRegistrationControllerListener,
                                       public std::enable_shared_from_this<HVXDRegistrationListener> {
 public:
  using CompletionBlocks = std::vector<RegistrationCompletion>;

  // The factory halvixd (or a test) installs: adds the listener to the shared registration
  // controller (when there is one) and logs "Starting Up". Never null. Main queue.
  static std::shared_ptr<HVXDRegistrationListener> create();
  // Removes the listener from the controller it was added to.
  ~HVXDRegistrationListener() override;

  // Keeps a copy of the callback; a null one is ignored. Main queue.
  void addBlockForRegistrationCompletion(RegistrationCompletion completion) override;

  // The controller's report: calls every kept callback with (true, the records, no error).
  // Main queue.
  void registrationControllerAllRegistrationsSucceeded(
      HVXVexloRegistrationController& controller,
      const std::vector<std::shared_ptr<HVXVexloRegistration>>& registrations) override;

  // Calls every callback kept when the call starts, in the order they were added. Main queue.
  void _callBlocksWithResultRegistrationsError(bool result,
                                               const std::vector<std::shared_ptr<HVXVexloRegistration>>& registrations,
                                               const std::optional<HVXError>& error);

  // The kept callbacks; none until the first is added. Main queue.
  const std::optional<CompletionBlocks>& completionBlocks() const { return completionBlocks_; }
  void setCompletionBlocks(std::optional<CompletionBlocks> blocks) { completionBlocks_ = std::move(blocks); }

  HVXDRegistrationListener(const HVXDRegistrationListener&) = delete;
  HVXDRegistrationListener& operator=(const HVXDRegistrationListener&) = delete;

 private:
  struct PrivateTag {};

 public:
  explicit HVXDRegistrationListener(PrivateTag) {}

 private:
  std::weak_ptr<HVXVexloRegistrationController> controller_;  // set once by create()
  std::optional<CompletionBlocks> completionBlocks_;
};

}  // namespace hvx::accounts
