#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

namespace platform {
class ServerBags;
}

// The server's settings for one bag type: 0 the directory server's, 1 the messaging service's.
// Each is a property-list dictionary under conf/ (docs/formats.md), with a built-in bag for the
// type when the file is missing. After each load (the first, at creation, and each reload) the
// bag posts HVXServerBagFinishedLoadingNotification with itself as the object.
//
// Reads answer the values of the last load, on any thread, while another thread reloads. The
// typed reads answer absent for a missing key and for a value of another kind, so a caller's
// default applies.
class HVXServerBag : public std::enable_shared_from_this<HVXServerBag> {
 public:
  // Posts the finished-loading notification for `bag`.
  using Poster = std::function<void(const std::shared_ptr<HVXServerBag>& bag)>;

  // The shared bag of `bagType` (0 or 1), loaded and announced on first use; null for any
  // other type (with a warning). Any thread.
  static std::shared_ptr<HVXServerBag> sharedInstanceForBagType(int64_t bagType);
  // The directory server's bag (type 0).
  static std::shared_ptr<HVXServerBag> sharedInstance() { return sharedInstanceForBagType(0); }

  // conf/server-bag.plist for type 0, conf/server-bag-messaging.plist for type 1.
  static std::filesystem::path pathForBagType(int64_t bagType);
  // The values used while the type's file is missing.
  static hvx::ValueDictionary builtInBag(int64_t bagType);

  // A bag over `file` that has not loaded yet (every read absent). The notification goes to the
  // process's notification centre, on the main queue, unless `poster` is given.
  HVXServerBag(int64_t bagType, std::filesystem::path file, Poster poster = {});

  int64_t bagType() const { return bagType_; }
  // Where the values come from: a file: URL of the bag's file.
  std::string bagURL() const;

  // The value under `key`; none when absent (the caller's default applies).
  std::optional<hvx::Value> objectForKey(std::string_view key) const;

  // Typed reads; absent for a missing key or a value of another kind. A double read takes an
  // integer too (the server writes whole numbers of seconds either way); the integer reads take
  // integers only, in the type's range.
  std::optional<bool> boolForKey(std::string_view key) const;
  std::optional<int64_t> int64ForKey(std::string_view key) const;
  std::optional<uint64_t> uint64ForKey(std::string_view key) const;
  std::optional<double> doubleForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<hvx::Value::Array> arrayForKey(std::string_view key) const;
  std::optional<hvx::ValueDictionary> dictionaryForKey(std::string_view key) const;
  // A request's address: the string under `key` when it is an http: or https: URL.
  std::optional<std::string> urlWithKey(std::string_view key) const;

  // A number that bounds a wait, a retry count, a lifetime or a cap: the integer or finite real
  // under `key` when it lies within [lowest, highest]; absent (the caller's default applies) when
  // missing, of another kind, not finite or outside, the last with a warning. A damaged or hostile
  // bag so makes no wait endless or instant, no retry endless and no cap vanish.
  std::optional<double> numberForKeyWithin(std::string_view key, double lowest, double highest) const;

  // The push environment's name ("vps-environment-name"), "production" when absent.
  std::string vpsEnvironmentName() const;
  // Whether the server declared its debilitated mode ("debilitated-mode"), NO when absent.
  bool isInDebilitatedMode() const;
  // YES once a load has given values (the file or the built-in bag).
  bool isServerAvailable() const;
  bool isLoaded() const { return isServerAvailable(); }

  // Loads now: reads the file (the built-in bag when it is missing) and posts the notification.
  // Success: true. Failure (a refused file): false, a warning logged; the values of the last load
  // stay and nothing is posted, except on a bag that never loaded, which falls back to the
  // built-in bag and announces it. Any thread (the daemon calls it on the main queue).
  bool forceBagLoad();
  // Loads unless a load has been done already. Any thread.
  void startBagLoad();

 private:
  friend class platform::ServerBags;
  enum class LoadOutcome { loaded, fellBack, kept };  // fellBack: a refused first file, built-in bag

  std::shared_ptr<const hvx::ValueDictionary> values() const;
  // Reads the file and puts its values in place; announces nothing.
  LoadOutcome loadValues();
  // Posts the finished-loading notification.
  void announce();

  const int64_t bagType_;
  const std::filesystem::path file_;
  Poster poster_;
  std::mutex loadMutex_;  // one load at a time, so announcements follow the order of loads
  mutable std::mutex valuesMutex_;
  std::shared_ptr<const hvx::ValueDictionary> values_;  // null until the first load
};
