#pragma once

#include "platform/keychain/ProtectionClass.h"

namespace platform {

// The device's lock state as the credential store sees it. The system monitor drives it; until
// then the daemon and most tests use a SettableProtectionState that starts unlocked.
class ProtectionState {
 public:
  virtual ~ProtectionState() = default;

  // True once the device has been unlocked since it started. Any thread.
  virtual bool unlockedSinceBoot() const = 0;

  // True while the device is locked (before the first unlock included). Any thread.
  virtual bool lockedNow() const = 0;

  // Whether items of the class can be read and written now: A while unlocked, C after the first
  // unlock, D always. Any thread.
  bool allows(ProtectionClass c) const {
    switch (c) {
      case ProtectionClass::A: return unlockedSinceBoot() && !lockedNow();
      case ProtectionClass::C: return unlockedSinceBoot();
      case ProtectionClass::D: return true;
    }
    return false;
  }
};

}  // namespace platform
