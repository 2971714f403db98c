#pragma once

#include <atomic>
#include <memory>

#include "platform/keychain/ProtectionState.h"

namespace platform {

// A lock state set by hand: by tests, and by the daemon until the system monitor drives it.
class SettableProtectionState : public ProtectionState {
 public:
  enum class LockState { beforeFirstUnlock, unlocked, locked };

  explicit SettableProtectionState(LockState initial = LockState::unlocked);

  // Moves to the state. Unlocking marks the first unlock; locking again never undoes it, and
  // beforeFirstUnlock is only reachable by a fresh object. Any thread.
  void setLockState(LockState state);
  void lock() { setLockState(LockState::locked); }
  void unlock() { setLockState(LockState::unlocked); }

  // Starts over as a device that has just booted into `state` (beforeFirstUnlock included): the
  // system monitor's simulated restart. Any thread.
  void restart(LockState state);

  bool unlockedSinceBoot() const override;
  bool lockedNow() const override;

  // The process-wide state used by stores opened without one; starts unlocked.
  static std::shared_ptr<SettableProtectionState> processDefault();

 private:
  std::atomic<bool> unlockedSinceBoot_;
  std::atomic<bool> locked_;
};

}  // namespace platform
