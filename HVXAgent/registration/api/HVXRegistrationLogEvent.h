#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Logs "title - message" in the registration log; when `force` is set or the debugging
// preference "NotifySMS" of "com.vexlo.conference" is on, posts a user notification and, for
// `sound` 1 or more on an internal build or with "NotifySounds" on, plays that sound (through
// the hooks below). Any thread.
void HVXRegistrationLogEvent(bool force, std::string_view title, std::string_view message, int32_t sound);

namespace hvx::registration {

// What a registration event notice reaches on the platform: the cached preference read, the
// user notification centre, the build kind and the sound player. The daemon installs them at
// start; each one left empty answers NO or does nothing.
struct RegistrationEventNoticeHooks {
  // The cached boolean preference `key` of `domain`.
  std::function<bool(std::string_view domain, std::string_view key)> domainBool;
  // Shows a user notification (identifier "Registration", one button "OK", no listener).
  std::function<void(const std::string& identifier, const std::string& title, const std::string& message,
                     const std::string& defaultButton)>
      postUserNotification;
  // The device runs an internal build.
  std::function<bool()> isInternalBuild;
  // Plays system sound number `sound`.
  std::function<void(int32_t sound)> playSystemSound;
};

// Installs the hooks, replacing the earlier ones. Any thread.
void setRegistrationEventNoticeHooks(RegistrationEventNoticeHooks hooks);
// A copy of the installed hooks. Any thread.
RegistrationEventNoticeHooks registrationEventNoticeHooks();

}  // namespace hvx::registration
