/*
 * Keeps the lock state as two flags that are read and set independently. Ordinary changes never
 * clear the first-unlock flag; only a simulated restart can.
 */
#include "platform/keychain/SettableProtectionState.h"

namespace platform {

SettableProtectionState::SettableProtectionState(LockState initial)
    : unlockedSinceBoot_(initial != LockState::beforeFirstUnlock), locked_(initial != LockState::unlocked) {}

void SettableProtectionState::setLockState(LockState state) {
  switch (state) {
    case LockState::unlocked:
      // Set before the lock flag is cleared, so a reader between the two stores sees a locked
      // device, not an unlocked one that was never unlocked.
      unlockedSinceBoot_.store(true);
      locked_.store(false);
      break;
    case LockState::locked:
    case LockState::beforeFirstUnlock:  // a started device cannot forget its first unlock
      locked_.store(true);
      break;
  }
}

void SettableProtectionState::restart(LockState state) {
  locked_.store(state != LockState::unlocked);
  unlockedSinceBoot_.store(state != LockState::beforeFirstUnlock);
}

bool SettableProtectionState::unlockedSinceBoot() const { return unlockedSinceBoot_.load(); }

bool SettableProtectionState::lockedNow() const { return locked_.load(); }

std::shared_ptr<SettableProtectionState> SettableProtectionState::processDefault() {
  // Every caller shares this one object, so a lock change made through one pointer is seen through
  // all.
  static const std::shared_ptr<SettableProtectionState> state = std::make_shared<SettableProtectionState>();
  return state;
}

}  // namespace platform
