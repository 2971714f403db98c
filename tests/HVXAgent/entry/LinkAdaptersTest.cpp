// What halvixd installs below the link managers: each call reaches the delivery controller or
// the relay allocator of the moment, and without one answers as a controller with no peer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/entry/LinkDeliveryAdapter.h"
#include "HVXAgent/entry/LinkRelayAllocatorAdapter.h"
#include "platform/instances/Instances.h"
#include "tests/HVXAgent/relay/fakes/QuietTrexaAllocator.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietUTunDeliveryController.h"

namespace {

// The key carries the meaning, since the tests read back only the first key; the value 1 just
// makes the dictionary non-empty.
hvx::ValueDictionary namedQueue(const std::string& name) {
  hvx::ValueDictionary queues;
  queues.set(name, hvx::Value(int64_t{1}));
  return queues;
}

// Records each call as "<call> <argument>" and answers with a queue named after the call.
class CallRecordingDelivery final : public hvx::tunneldelivery::testing::QuietUTunDeliveryController {
 public:
  void defaultPeerConnectivityChanged(bool value) override { note("connectivity", value); }
  void defaultPeerCloudConnectivityChanged(bool value) override { note("cloud", value); }
  void defaultPeerNearbyChanged(bool value) override { note("nearby", value); }
  void defaultPeerAwakeStateChanged(bool value) override { note("awake", value); }
  void enableConnectionForDefaultPairedDevice(bool value) override { note("enable", value); }
  void unlockVelithPeer(const std::string& peer) override { calls.push_back("unlock " + peer); }
  void unlockAllVelithPeers() override { calls.push_back("unlockAll"); }
  // True for "phone" alone, so a true answer also shows that the adapter passed the peer argument
  // through.
  bool isPeerForPhoneVelithLocalMessage(const std::string& peer) const override { return peer == "phone"; }
  bool isPresent() const override { return true; }
  hvx::ValueDictionary syncPriorityMessageStatistics() const override { return namedQueue("sync"); }
  hvx::ValueDictionary defaultPriorityMessageStatistics() const override { return namedQueue("default"); }
  hvx::ValueDictionary urgentPriorityMessageStatistics() const override { return namedQueue("urgent"); }
  hvx::ValueDictionary urgentCloudPriorityMessageStatistics() const override { return namedQueue("urgentCloud"); }
  hvx::ValueDictionary sendingMessageStatistics() const override { return namedQueue("sending"); }
  hvx::ValueDictionary queuedIncomingMessageDictionary() const override { return namedQueue("incoming"); }
  std::vector<std::string> calls;

 private:
  // Writes the flag as a digit, so note("cloud", false) records "cloud 0" and a flipped or dropped
  // argument shows up in the comparison.
  void note(const char* what, bool value) { calls.push_back(std::string(what) + (value ? " 1" : " 0")); }
};

class CallRecordingAllocator final : public hvx::relay::testing::QuietTrexaAllocator {
 public:
  // Adds a suffix for each argument that carries something: options with entries and a handler
  // give "default-paired options handler". Absent options and an empty dictionary both add
  // nothing, so the record does not tell them apart.
  void setupNewAllocationToDefaultPairedDeviceConnectReadyHandler(const std::optional<hvx::ValueDictionary>& options,
                                                                  ConnectReadyHandler handler) override {
    calls.push_back(std::string("default-paired") + (options && !options->empty() ? " options" : "") +
                    (handler ? " handler" : ""));
  }
  std::vector<std::string> calls;
};

class LinkAdaptersTest : public ::testing::Test {
 protected:
  // The registry outlives the fixture, so a controller left in it would answer in the next test,
  // where the first calls expect none.
  void TearDown() override { hvx::Instances::resetForTesting(); }
  hvx::entry::LinkDeliveryAdapter delivery_;
  hvx::entry::LinkRelayAllocatorAdapter allocator_;
};

// One adapter call with the record it should leave. The call takes the adapter as a parameter so
// that the loop can run the same call with and without a controller.
struct DeliveryReportCase {
  const char* expected;
  std::function<void(hvx::entry::LinkDeliveryAdapter&)> call;
};

TEST_F(LinkAdaptersTest, DeliveryReportsReachTheControllerOfTheMoment) {
  const std::vector<DeliveryReportCase> cases = {
      {"connectivity 1", [](auto& a) { a.defaultPeerConnectivityChanged(true); }},
      {"cloud 0", [](auto& a) { a.defaultPeerCloudConnectivityChanged(false); }},
      {"nearby 1", [](auto& a) { a.defaultPeerNearbyChanged(true); }},
      {"awake 0", [](auto& a) { a.defaultPeerAwakeStateChanged(false); }},
      {"enable 1", [](auto& a) { a.enableConnectionForDefaultPairedDevice(true); }},
      {"unlock AB-12", [](auto& a) { a.unlockVelithPeer("AB-12"); }},
      {"unlockAll", [](auto& a) { a.unlockAllVelithPeers(); }},
  };
  for (const DeliveryReportCase& c : cases) {
    // Without a controller the report goes nowhere.
    c.call(delivery_);
    // A new controller for each case starts with an empty record. Comparing the whole vector
    // therefore also catches a report delivered twice, or one left over from the call made before
    // the install.
    auto controller = std::make_shared<CallRecordingDelivery>();
    // Registered under the interface type, not the recording class, because that is the type the
    // adapter looks up.
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(controller);
    c.call(delivery_);
    EXPECT_EQ(controller->calls, std::vector<std::string>{c.expected});
    // Empties the registry so that the next case's first call again finds no controller.
    hvx::Instances::resetForTesting();
  }
}

TEST_F(LinkAdaptersTest, DeliveryAnswersAreTheControllersOrThoseOfNoPeer) {
  // Flattens the eight answers into strings in a fixed order: presence, phone match, then the six
  // queues. Being a lambda, it queries the adapter afresh each time, so the same adapter can be
  // compared before and after the install.
  const auto answers = [this] {
    std::vector<std::string> seen;
    seen.push_back(delivery_.isPresent() ? "present" : "absent");
    seen.push_back(delivery_.isPeerForPhoneVelithLocalMessage("phone") ? "phone" : "-");
    for (const hvx::ValueDictionary& queues :
         {delivery_.syncPriorityMessageStatistics(), delivery_.defaultPriorityMessageStatistics(),
          delivery_.urgentPriorityMessageStatistics(), delivery_.urgentCloudPriorityMessageStatistics(),
          delivery_.sendingMessageStatistics(), delivery_.queuedIncomingMessageDictionary()}) {
      // The empty check must come first, as begin() of an empty dictionary has no entry to read.
      // Without a controller each queue gives "-"; with one it gives its own name, such as
      // "urgentCloud", so two swapped getters would fail.
      seen.push_back(queues.empty() ? "-" : queues.begin()->first);
    }
    return seen;
  };
  EXPECT_EQ(answers(), (std::vector<std::string>{"absent", "-", "-", "-", "-", "-", "-", "-"}));
  hvx::Instances::installForTesting<::HVXUTunDeliveryController>(std::make_shared<CallRecordingDelivery>());
  EXPECT_EQ(answers(), (std::vector<std::string>{"present", "phone", "sync", "default", "urgent", "urgentCloud",
                                                 "sending", "incoming"}));
}

TEST_F(LinkAdaptersTest, TheDefaultPairedDevicesAllocationHasNoOptionsAndNoHandler) {
  allocator_.setupNewAllocationToDefaultPairedDevice();  // no allocator: nothing asked
  auto allocator = std::make_shared<CallRecordingAllocator>();
  hvx::Instances::installForTesting<::HVXTrexaAllocator>(allocator);
  allocator_.setupNewAllocationToDefaultPairedDevice();
  // The exact match covers three things: the earlier call without an allocator was not kept and
  // replayed, the later one arrived once, and the missing suffixes mean it carried no option
  // entries and no handler.
  EXPECT_EQ(allocator->calls, std::vector<std::string>{"default-paired"});
}

}  // namespace
