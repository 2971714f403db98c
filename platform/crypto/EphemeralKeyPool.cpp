#include "platform/crypto/EphemeralKeyPool.h"

#include <unistd.h>

#include <utility>

#include "platform/crypto/Curve25519Keys.h"

namespace hvx::crypto {

EphemeralKeyPool& EphemeralKeyPool::shared() {
  static EphemeralKeyPool* pool = new EphemeralKeyPool();  // used until the process's end
  return *pool;
}

void EphemeralKeyPool::setRefillRunner(RefillRunner runner, size_t target) {
  std::lock_guard<std::mutex> lock(mutex_);
  runner_ = std::move(runner);
  target_ = runner_ ? target : 0;
  if (!runner_ || target_ == 0) keys_.clear();
  // The first take asks for the first keys: a process that never seals makes none, and one that
  // has just started is not slowed by them.
}

CryptoResult<KeyRef> EphemeralKeyPool::take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const pid_t self = ::getpid();
    while (!keys_.empty()) {
      ReadyKey ready = std::move(keys_.front());
      keys_.pop_front();
      if (ready.process != self) continue;  // a forked copy: another process may hand it out too
      if (keys_.size() < target_ / 2) askForRefillLocked();
      return ready.key;
    }
    askForRefillLocked();
  }
  return generateCurveKey(CurveKeyType::x25519);
}

size_t EphemeralKeyPool::available() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_.size();
}

void EphemeralKeyPool::askForRefillLocked() {
  if (refillAsked_ || !runner_ || target_ == 0 || keys_.size() >= target_) return;
  refillAsked_ = true;
  runner_([this] { refill(); });
}

void EphemeralKeyPool::refill() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (keys_.size() >= target_) {
        refillAsked_ = false;
        return;
      }
    }
    // Made outside the lock, so that a take never waits for a key being made.
    CryptoResult<KeyRef> key = generateCurveKey(CurveKeyType::x25519);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!key || keys_.size() >= target_) {
      refillAsked_ = false;  // a failing generator is asked again by the next take
      return;
    }
    keys_.push_back({std::move(key).value(), ::getpid()});
  }
}

}  // namespace hvx::crypto
