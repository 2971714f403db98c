/*
 * Keeps the default peer's states, and what the code under test hands over, behind one mutex, so a
 * test can set and read them from another thread. Setters store and getters return copies, and
 * neither calls out. Only announceConnected reaches the connectivity delegates, and it does so
 * after releasing the mutex. Setting a state announces nothing and announcing changes no state, so
 * a test that needs both makes both calls, normally the state first.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietUTunDeliveryController.h"

namespace hvx::test {

// A paired-device delivery controller whose default-peer states the test sets; it records what
// it is told. Any thread.
class FakeUTunDeliveryController : public hvx::tunneldelivery::testing::QuietUTunDeliveryController {
 public:
  // Both values change under one lock, but each getter locks for itself, so two reads in a row may
  // straddle a change.
  void setDefaultPeer(bool connected, bool nearby) {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = connected;
    nearby_ = nearby;
  }
  // Returns a copy, which stays valid while other threads set new topics.
  std::set<std::string> topics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return topics_;
  }
  std::vector<std::string> linkPreferenceServices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return linkPreferenceServices_;
  }
  int localAccountSetupCompletions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return localSetups_;
  }

  void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
  }
  // Adding the same delegate twice stores it twice, and it is then told twice.
  void addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate> delegate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connectivityDelegates_.push_back(std::move(delegate));
  }
  void removeConnectivityDelegate(
      const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>& delegate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops every entry for this delegate, including repeated ones. An expired entry locks to
    // null, so it stays unless the argument is null too.
    std::erase_if(connectivityDelegates_, [&](const auto& weak) { return weak.lock() == delegate; });
  }
  void setTopics(const std::set<std::string>& topics) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the earlier set and does not add to it.
    topics_ = topics;
  }
  void admissionPolicyChangedForTopicAllowed(const std::optional<std::string>&, bool) override {}
  void defaultPeerSetLinkPreferences(const std::string& service) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Appends, so repeated requests for one service stay visible in their order.
    linkPreferenceServices_.push_back(service);
  }
  void localAccountSetupCompleted() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++localSetups_;
  }
  bool defaultPeerIsConnected() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
  }
  bool defaultPeerIsNearby() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return nearby_;
  }
  bool defaultPeerIsCloudConnected() const override { return false; }

  // Tells every live connectivity delegate that a device's connected state changed.
  void announceConnected(const std::string& uniqueID, bool connected) {
    // Strong references keep the delegates alive through the calls below, even if their owners let
    // go meanwhile.
    std::vector<std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>> live;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& weak : connectivityDelegates_) {
        // Expired delegates are passed over but stay in the list.
        if (auto delegate = weak.lock()) live.push_back(std::move(delegate));
      }
    }
    // Called without the lock because a delegate may ask this controller for its state or remove
    // itself, and locking the mutex again on the same thread could deadlock. A delegate removed
    // after the copy was taken is still told this once.
    for (const auto& delegate : live) delegate->deliveryControllerUniqueIDIsConnected(*this, uniqueID, connected);
  }

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  bool connected_ = false;
  bool nearby_ = false;
  std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate_;
  std::vector<std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate>> connectivityDelegates_;
  std::set<std::string> topics_;
  std::vector<std::string> linkPreferenceServices_;
  int localSetups_ = 0;
};

}  // namespace hvx::test
