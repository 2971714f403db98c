#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/managedprefs/ManagedRestriction.h"

// Posted on the main queue, with the managed-preferences object as its object, after a
// restriction changed.
inline constexpr std::string_view QLManagedPreferencesChangedNotification = "QLManagedPreferencesChangedNotification";

// The device's management profile: which products it forbids. This host has no management
// service, so the profile lives in memory, starts with nothing forbidden and is set by tests and
// by the control socket's "restrict" command; it is gone after a restart. PXDeviceSupport adds
// these to the products' blocked flags of the device facts.
class QLManagedPreferences : public std::enable_shared_from_this<QLManagedPreferences> {
 public:
  // The process's profile (through hvx::Instances). Any thread.
  static std::shared_ptr<QLManagedPreferences> sharedInstance();

  QLManagedPreferences() = default;
  QLManagedPreferences(const QLManagedPreferences&) = delete;
  QLManagedPreferences& operator=(const QLManagedPreferences&) = delete;

  // Whether the profile forbids the product now. Any thread.
  bool isRestricted(platform::ManagedRestriction restriction) const;

  // Forbids or allows the product. Success: true, the profile changed and
  // QLManagedPreferencesChangedNotification is posted on the main queue (inline when the caller
  // is on it). false: it was already so, nothing is posted. Any thread. REQUIRES: the object is
  // held by a shared_ptr (it is the notification's object).
  bool setRestricted(platform::ManagedRestriction restriction, bool restricted);

 private:
  mutable std::mutex mutex_;
  std::array<bool, platform::kManagedRestrictions.size()> restricted_{};
};
