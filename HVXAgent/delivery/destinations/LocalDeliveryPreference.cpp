/*
 * Caches the preference that turns local delivery off, with a separate cache for each form of the
 * split. The first call of a form reads and warns, and later calls return the stored answer, so a
 * changed preference has no effect until a reset.
 */
#include "HVXAgent/delivery/destinations/LocalDeliveryPreference.h"

#include <mutex>
#include <optional>

#include "platform/log/Logging.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("HVXDAccount");

// A preference read the first time it is asked for; any thread.
class OnceReadPreference {
 public:
  bool value() {
    // The lock is held during the read, so threads that arrive together cause one read and one
    // warning.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!value_) {
      value_ = QLGetDomainBoolForKey(platform::kDaemonPreferencesDomain, kDisableLocalDeliveryKey);
      if (*value_) QLWarn(kLog, "**** Local HVX connectivity is disabled, only using cloud ****");
    }
    return *value_;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.reset();
  }

 private:
  std::mutex mutex_;
  // None means not read yet, which keeps a stored false from being read again.
  std::optional<bool> value_;
};

OnceReadPreference& instanceForm() {
  static OnceReadPreference preference;
  return preference;
}

OnceReadPreference& classForm() {
  static OnceReadPreference preference;
  return preference;
}

}  // namespace

bool instanceSplitLocalDeliveryDisabled() { return instanceForm().value(); }
bool classSplitLocalDeliveryDisabled() { return classForm().value(); }

void resetLocalDeliveryPreferenceForTesting() {
  instanceForm().reset();
  classForm().reset();
}

}  // namespace hvx::delivery
