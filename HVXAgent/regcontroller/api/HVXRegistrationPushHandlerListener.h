#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/Data.h"

class HVXRegistrationPushHandler;

// A listener of a registration push handler. A listener implements the operations it wants;
// the others do nothing. Values the push does not carry (or carries as another kind) come as
// none. `handler` is the push handler the push came through; none for a push made up locally.
// Main queue.
class HVXRegistrationPushHandlerListener {
 public:
  virtual ~HVXRegistrationPushHandlerListener() = default;

  // Command 32: register again, starting where `style` (the action) says.
  virtual void handlerReregisterUserIDStyleService(const std::shared_ptr<HVXRegistrationPushHandler>& handler,
                                                   const std::optional<std::string>& userID,
                                                   const std::optional<int64_t>& style,
                                                   const std::optional<std::string>& service) {
    (void)handler, (void)userID, (void)style, (void)service;
  }
  // Command 90: reload the server bag.
  virtual void handlerReloadBag(const std::shared_ptr<HVXRegistrationPushHandler>& handler,
                                const std::optional<std::string>& service) {
    (void)handler, (void)service;
  }
  // Command 64: an e-mail handle of the profile was confirmed.
  virtual void handlerProfileEmailConfirmedStatus(const std::shared_ptr<HVXRegistrationPushHandler>& handler,
                                                  const std::optional<std::string>& profileID,
                                                  const std::optional<std::string>& email,
                                                  const std::optional<int64_t>& status) {
    (void)handler, (void)profileID, (void)email, (void)status;
  }
  // Command 66: the handles of the profile changed.
  virtual void handlerProfileHandlesUpdatedStatus(const std::shared_ptr<HVXRegistrationPushHandler>& handler,
                                                  const std::optional<std::string>& profileID,
                                                  const std::optional<int64_t>& status) {
    (void)handler, (void)profileID, (void)status;
  }
  // Command 34: another device of the profile registered or deregistered on the service.
  virtual void handlerProfileDeviceUpdatedService(const std::shared_ptr<HVXRegistrationPushHandler>& handler,
                                                  const std::optional<std::string>& profileID,
                                                  const std::optional<hvx::Data>& pushToken,
                                                  const std::optional<std::string>& service) {
    (void)handler, (void)profileID, (void)pushToken, (void)service;
  }
  // The push connection's token changed; none while it has none.
  virtual void handlerPushTokenChanged(const std::shared_ptr<HVXRegistrationPushHandler>& handler,
                                       const std::optional<hvx::Data>& pushToken) {
    (void)handler, (void)pushToken;
  }
};
