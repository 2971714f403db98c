#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error/HVXError.h"
#include "platform/instances/SharedInstance.h"

class HVXVexloRegistration;

// The central registration listener: a listener of the registration controller that tells
// every kept callback when all registrations have succeeded. Main queue.
class HVXDRegistrationListener : public hvx::SharedInstance<HVXDRegistrationListener> {
 public:
  // (success: true, the records that succeeded, error: none).
  using RegistrationCompletion = std::function<void(
      bool success, const std::vector<std::shared_ptr<HVXVexloRegistration>>& registrations,
      const std::optional<HVXError>& error)>;

  virtual ~HVXDRegistrationListener() = default;

  // Keeps a copy of the callback, called each time all registrations succeed; never removed.
  virtual void addBlockForRegistrationCompletion(RegistrationCompletion completion) = 0;
};
