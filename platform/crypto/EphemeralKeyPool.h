#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/crypto/CryptoResult.h"
#include "platform/crypto/KeyRef.h"

namespace hvx::crypto {

// X25519 keys for one message each (the ephemeral half of sealing), made ahead of time off the
// sender's path. Each key is made exactly as one made on the spot (generateCurveKey), is handed
// out once and is then gone from the pool: no key serves two messages. Keys made in another
// process (a pool copied by fork) are dropped, never handed out. Without a refill runner the
// pool stays empty and every take makes its key then. Safe on any thread.
class EphemeralKeyPool {
 public:
  static constexpr size_t kDefaultTarget = 32;

  // Runs refill work off the caller's path (the program gives it a background queue).
  using RefillRunner = std::function<void(std::function<void()> work)>;

  // The process's pool, used by the sealing of protected messages.
  static EphemeralKeyPool& shared();

  EphemeralKeyPool() = default;
  EphemeralKeyPool(const EphemeralKeyPool&) = delete;
  EphemeralKeyPool& operator=(const EphemeralKeyPool&) = delete;

  // Keeps up to `target` keys ready, made by work handed to `runner` from the first take on; a
  // null runner (or target 0) stops refills and drops the keys made so far.
  void setRefillRunner(RefillRunner runner, size_t target = kDefaultTarget);

  // A fresh X25519 private key that no one has had: one made ahead of time when the pool holds
  // one, else one made now. Asks for a refill once the pool is below half its target (the first
  // take finds it empty).
  CryptoResult<KeyRef> take();

  // The keys ready now.
  size_t available() const;

 private:
  struct ReadyKey {
    KeyRef key;
    pid_t process;
  };
  void refill();
  void askForRefillLocked();

  mutable std::mutex mutex_;
  std::deque<ReadyKey> keys_;
  RefillRunner runner_;
  size_t target_ = 0;
  bool refillAsked_ = false;
};

}  // namespace hvx::crypto
