// The link managers' delivery delegate of the tests: records what it is told and answers what
// the test sets.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/links/api/HVXLinkDeliveryDelegate.h"
#include "platform/runtime/Queue.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::links::testing {

class RecordingLinkDelivery final : public ::HVXLinkDeliveryDelegate {
 public:
  RecordingLinkDelivery() = default;
  // The proximity releases go as "delivery unlock <peer>" and "delivery unlockAll" into `log`,
  // which the test shares with its other recorders to see one order of events.
  explicit RecordingLinkDelivery(std::shared_ptr<std::vector<std::string>> log) : velithLog(std::move(log)) {}

  // The default peer's reports, as "connectivity 1", "cloud 0", "nearby 1", "awake 1"; each must
  // arrive on the main queue.
  void defaultPeerConnectivityChanged(bool connected) override { record("connectivity", connected); }
  void defaultPeerCloudConnectivityChanged(bool connected) override { record("cloud", connected); }
  void defaultPeerNearbyChanged(bool nearby) override { record("nearby", nearby); }
  void defaultPeerAwakeStateChanged(bool awake) override { record("awake", awake); }
  void enableConnectionForDefaultPairedDevice(bool enabled) override { connectionEnables.push_back(enabled); }

  bool isPeerForPhoneVelithLocalMessage(const std::string& cbUUID) const override { return cbUUID == phonePeer; }
  void unlockVelithPeer(const std::string& cbUUID) override { velithLog->push_back("delivery unlock " + cbUUID); }
  void unlockAllVelithPeers() override { velithLog->push_back("delivery unlockAll"); }

  bool isPresent() const override { return present; }
  hvx::ValueDictionary syncPriorityMessageStatistics() const override { return sync; }
  hvx::ValueDictionary defaultPriorityMessageStatistics() const override { return defaultPriority; }
  hvx::ValueDictionary urgentPriorityMessageStatistics() const override { return urgent; }
  hvx::ValueDictionary urgentCloudPriorityMessageStatistics() const override { return urgentCloud; }
  hvx::ValueDictionary sendingMessageStatistics() const override { return sending; }
  hvx::ValueDictionary queuedIncomingMessageDictionary() const override { return incoming; }

  std::vector<std::string> reports;
  std::vector<bool> connectionEnables;
  std::shared_ptr<std::vector<std::string>> velithLog = std::make_shared<std::vector<std::string>>();
  std::string phonePeer;
  bool present = false;
  hvx::ValueDictionary sync;
  hvx::ValueDictionary defaultPriority;
  hvx::ValueDictionary urgent;
  hvx::ValueDictionary urgentCloud;
  hvx::ValueDictionary sending;
  hvx::ValueDictionary incoming;

 private:
  void record(const char* what, bool value) {
    EXPECT_TRUE(platform::Queue::isMainThread()) << what;
    reports.push_back(std::string(what) + " " + (value ? "1" : "0"));
  }
};

}  // namespace hvx::links::testing
