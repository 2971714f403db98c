/*
 * Keeps settable pairing state behind one mutex and answers the pairing queries with copies of it,
 * so a test can change the state while another thread reads it. The key queries share one helper
 * that hides the keys while no device is active, so both setPairedDevices and setKeys must be
 * called before a key shows.
 */
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "tests/HVXAgent/pairing/fakes/QuietPairingManager.h"

namespace hvx::test {

// A pairing manager the test drives: the paired devices, the active one and its keys are what
// the test sets. Counts how often the paired-device list was asked. Any thread.
class FakePairingManager : public hvx::pairing::testing::QuietPairingManager {
 public:
  // Nothing checks that active is in all, so a test can also set up an active device that is not
  // listed.
  void setPairedDevices(std::set<std::string> all, std::optional<std::string> active) {
    std::lock_guard<std::mutex> lock(mutex_);
    all_ = std::move(all);
    active_ = std::move(active);
  }
  void setPairing(bool pairing) {
    std::lock_guard<std::mutex> lock(mutex_);
    pairing_ = pairing;
  }
  void setKeys(std::optional<hvx::Data> classD, std::optional<hvx::Data> classA, std::optional<hvx::Data> classC) {
    std::lock_guard<std::mutex> lock(mutex_);
    classD_ = std::move(classD);
    classA_ = std::move(classA);
    classC_ = std::move(classC);
  }
  int allPairedQueries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return allPairedQueries_;
  }

  std::optional<std::string> pairedDeviceUniqueID() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
  }
  std::set<std::string> allPairedUniqueIDs() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++allPairedQueries_;
    return all_;
  }
  // A non-empty list is enough; neither an active device nor a key is needed.
  bool isCurrentDevicePairedOrPairing() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return pairing_ || !all_.empty();
  }
  std::optional<hvx::Data> pairedDevicePublicKey() const override { return keyIfActive(classD_); }
  std::optional<hvx::Data> pairedDevicePublicClassAKey() const override { return keyIfActive(classA_); }
  std::optional<hvx::Data> pairedDevicePublicClassCKey() const override { return keyIfActive(classC_); }

 private:
  // Reads active_ directly, because calling pairedDeviceUniqueID() under the lock would lock
  // mutex_ twice on one thread. Keys set while active_ is none show once a device becomes active.
  std::optional<hvx::Data> keyIfActive(const std::optional<hvx::Data>& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_ ? key : std::nullopt;
  }

  mutable std::mutex mutex_;
  std::set<std::string> all_;
  std::optional<std::string> active_;
  bool pairing_ = false;
  std::optional<hvx::Data> classD_, classA_, classC_;
  mutable int allPairedQueries_ = 0;
};

}  // namespace hvx::test
