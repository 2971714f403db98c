#pragma once

#include <memory>
#include <vector>

#include "platform/notify/SystemNotify.h"

class HVXVexloRegistration;

namespace hvx::regcontroller {

// Which kinds of service the device is registered for, published as four user-scoped
// system-wide notify states of 0 or 1 ("kQalmoChangedNotification",
// "kScreenSharingChangedNotification", "kPelluxChangedNotification",
// "kCallingChangedNotification", each made user-scoped with QLUserScopedNotification).
// Main queue.
class RegistrationFeatureStates {
 public:
  struct Flags {
    bool qalmo = false;
    bool screenSharing = false;
    bool pellux = false;
    bool calling = false;
    friend bool operator==(const Flags&, const Flags&) = default;
  };

  // The flags of the tracked records: each record raises the flag of every family its service
  // type belongs to, except an account record registered only with the sentinel alias. Pure.
  static Flags flagsFor(const std::vector<std::shared_ptr<HVXVexloRegistration>>& tracked);

  // Registers the four names on `notify` in the order screen sharing, Qalmo, Pellux, calling,
  // keeping their tokens. A name that cannot be registered is logged and skipped by publish.
  explicit RegistrationFeatureStates(std::shared_ptr<platform::SystemNotify> notify);
  // Ends the four registrations.
  ~RegistrationFeatureStates();
  RegistrationFeatureStates(const RegistrationFeatureStates&) = delete;
  RegistrationFeatureStates& operator=(const RegistrationFeatureStates&) = delete;

  // Sets each state to its flag and posts its name, in the order Qalmo, screen sharing, Pellux,
  // calling: every time, whether the state changed or not.
  void publish(const Flags& flags);

 private:
  std::shared_ptr<platform::SystemNotify> notify_;
  platform::SystemNotify::Token qalmo_ = platform::SystemNotify::kInvalidToken;
  platform::SystemNotify::Token screenSharing_ = platform::SystemNotify::kInvalidToken;
  platform::SystemNotify::Token pellux_ = platform::SystemNotify::kInvalidToken;
  platform::SystemNotify::Token calling_ = platform::SystemNotify::kInvalidToken;
};

}  // namespace hvx::regcontroller
