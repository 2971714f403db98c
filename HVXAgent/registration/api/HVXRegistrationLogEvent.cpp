/*
 * Writes a registration event to the log and, when allowed, shows a notification and plays a sound
 * through replaceable functions. One set of hooks serves the whole process behind one mutex.
 * Installing swaps the whole set, while logging works on a copy, so the hooks run with the mutex
 * released.
 */
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"

#include <mutex>
#include <utility>

#include "platform/log/Logging.h"

namespace {

constexpr hvx::LogHandle kRegistrationEventLog = OSLogHandleForRegistrationCategory("Registration");

std::mutex& hooksMutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns the shared set itself, so callers must hold hooksMutex() while they use the reference.
hvx::registration::RegistrationEventNoticeHooks& installedHooks() {
  static hvx::registration::RegistrationEventNoticeHooks hooks;
  return hooks;
}

}  // namespace

namespace hvx::registration {

void setRegistrationEventNoticeHooks(RegistrationEventNoticeHooks hooks) {
  std::lock_guard<std::mutex> guard(hooksMutex());
  installedHooks() = std::move(hooks);
}

RegistrationEventNoticeHooks registrationEventNoticeHooks() {
  std::lock_guard<std::mutex> guard(hooksMutex());
  return installedHooks();
}

}  // namespace hvx::registration

void HVXRegistrationLogEvent(bool force, std::string_view title, std::string_view message, int32_t sound) {
  QLLog(kRegistrationEventLog, "%@ - %@", title, message);
  // Calling through a copy lets a hook install new hooks without locking the mutex twice.
  hvx::registration::RegistrationEventNoticeHooks hooks = hvx::registration::registrationEventNoticeHooks();
  auto preference = [&hooks](std::string_view key) {
    return hooks.domainBool && hooks.domainBool("com.vexlo.conference", key);
  };
  // This return skips the sound too: with `force` false and "NotifySMS" off, sound 3 stays silent
  // even when "NotifySounds" is on.
  if (!force && !preference("NotifySMS")) return;
  if (hooks.postUserNotification) {
    hooks.postUserNotification("Registration", std::string(title), std::string(message), "OK");
  }
  const bool internalBuild = hooks.isInternalBuild && hooks.isInternalBuild();
  // `force` has no say here; it opens the way to the notification only.
  if (sound >= 1 && (internalBuild || preference("NotifySounds")) && hooks.playSystemSound) {
    hooks.playSystemSound(sound);
  }
}
