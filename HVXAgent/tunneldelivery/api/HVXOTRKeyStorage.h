#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/instances/SharedInstance.h"

// Posted on the process-wide notification centre when the stored session keys of a
// data-protection class have become readable: the key storage as object, the class name
// (HVXDataProtectionClassStringFromDataProtectionClass) under kHVXOTRKeyStorageClassKey. Posted
// on the thread that loaded, with the storage's lock held: observers must not wait for work that
// needs that lock on another thread.
inline constexpr const char* kHVXOTRKeyStorageClassStorageIsAvailableNotification =
    "__kHVXOTRKeyStorageClassStorageIsAvailableNotification";
inline constexpr const char* kHVXOTRKeyStorageClassKey = "__kHVXOTRKeyStorageClassKey";

// The stored session keys of the OTR sessions with the paired device, by session token; created
// on first use.
class HVXOTRKeyStorage : public hvx::SharedInstance<HVXOTRKeyStorage> {
 public:
  virtual ~HVXOTRKeyStorage() = default;

  // The stored session key (a serialised session) of the token; none without one. Any queue.
  virtual std::optional<std::vector<uint8_t>> sessionKeyForToken(const std::string& token) = 0;
  // Stores the token's key (empty bytes remove it); saved a few seconds later. Any queue.
  virtual void storeSessionKeyToken(const std::vector<uint8_t>& key, const std::string& token) = 0;
  // Removes the stored session key of the token; a token without one changes nothing. Any queue.
  virtual void removeSessionKeyForToken(const std::string& token) = 0;
  // Removes every stored session key, on the main queue (returns at once). Any queue.
  virtual void removeSessionKeyForAllTokenFromMainQueue() = 0;

  // Whether the keys of a class (0 C, 1 A, 2 D) have been read, loading first when nothing is
  // in memory; false for any other value. Any queue.
  virtual bool isSessionStoreAvailableForDataProtectionClass(uint32_t dataProtectionClass) = 0;
  // Reads a class's keys when the device's lock state allows it. Any queue.
  virtual void loadStoreForDataProtectionClass(uint32_t dataProtectionClass) = 0;

  // The storage's own (recursive) lock, for callers that must see the keys and the lock state
  // together; lock() and unlock() make the storage usable with std::lock_guard. Any queue.
  virtual void lock() = 0;
  virtual void unlock() = 0;
  // Whether the device is locked now. Any queue.
  virtual bool isUnderLock() = 0;
};
