/*
 * Checks when status queries run and when they are held back. A query runs inside the enqueue call
 * unless the device is on a call without usable Wi-Fi; then it waits until a call-status
 * notification finds the call over. The tests set the call state, run the engine so that the
 * notification is delivered, and read the order of events from `ran`, where each query and cleanup
 * block leaves its name.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/encryption/status/HVXStatusQueryQueue.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/device/QLCallMonitor.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/device/ConfFileWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::Instances;
using hvx::encryption::HVXStatusQueryQueue;

// The queue over a call monitor the test switches and device facts whose Wi-Fi it sets.
class StatusQueryQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_FALSE(root_.path().empty());
    // The monitor is installed before the queue is created, so the queue works with the one the
    // tests switch.
    Instances::installForTesting<QLCallMonitor>(calls);
    // Without usable Wi-Fi as the starting state, putting the device on a call is enough to have
    // queries held.
    setWiFiUsable(false);
    queue = HVXStatusQueryQueue::create();
  }
  void TearDown() override {
    queue.reset();
    Instances::resetForTesting();
  }

  void setWiFiUsable(bool usable) {
    hvx::ValueDictionary facts;
    facts.set("isWiFiUsable", hvx::Value(usable));
    ASSERT_TRUE(hvx::test::writeConfDictionary(root_.path() / "device.plist", facts));
    auto store = std::make_shared<platform::DeviceFactsStore>(root_.path() / "device.plist", [](std::string_view) {});
    // Wi-Fi changes by installing a new manager over the rewritten file, so the file has to be
    // written first.
    Instances::installForTesting<QLMobileNetworkManager>(std::make_shared<QLMobileNetworkManager>(store));
  }

  // Enqueues query `name` whose blocks note themselves in `ran`.
  void enqueue(const std::string& name, bool withCleanup = true) {
    // Stays an empty block when no cleanup is wanted, which the queue has to accept.
    HVXStatusQueryQueue::Block cleanup;
    if (withCleanup) cleanup = [this, name] { ran.push_back(name + " cleanup"); };
    queue->enqueueQueryBlockCleanup([this, name] { ran.push_back(name); }, std::move(cleanup));
  }

  platform::TestEngine engine;
  hvx::test::TemporaryDirectory root_{"hvx-status-query-queue"};
  std::shared_ptr<QLCallMonitor> calls = std::make_shared<QLCallMonitor>();
  std::shared_ptr<HVXStatusQueryQueue> queue;
  std::vector<std::string> ran;
};

TEST_F(StatusQueryQueueTest, RunsAtOnceUnlessOnACallWithoutUsableWiFi) {
  struct Case {
    bool onCall;
    bool wiFiUsable;
    bool runsAtOnce;
  };
  for (const Case& c : {Case{false, false, true}, Case{false, true, true}, Case{true, true, true},
                        Case{true, false, false}}) {
    SCOPED_TRACE(std::to_string(c.onCall) + " " + std::to_string(c.wiFiUsable));
    // Ends the previous row's call first, so that a query it left held is replayed and then
    // cleared from `ran` before this row begins.
    calls->setOnCall(false);
    engine.runReady();
    ran.clear();
    setWiFiUsable(c.wiFiUsable);
    calls->setOnCall(c.onCall);
    engine.runReady();
    // The engine is not run after this, so "at once" means before the enqueue call returns.
    enqueue("q");
    if (c.runsAtOnce) {
      EXPECT_EQ(ran, (std::vector<std::string>{"q", "q cleanup"}));
      EXPECT_EQ(queue->heldQueryCount(), 0u);
    } else {
      EXPECT_TRUE(ran.empty());
      EXPECT_EQ(queue->heldQueryCount(), 1u);
    }
  }
}

TEST_F(StatusQueryQueueTest, ReplaysHeldQueriesInOrderWhenTheCallEnds) {
  calls->setOnCall(true);
  engine.runReady();
  enqueue("first");
  enqueue("second", /*withCleanup=*/false);
  enqueue("third");
  // Wi-Fi coming back during the call releases nothing; only the end of the call does.
  setWiFiUsable(true);
  engine.runReady();
  EXPECT_TRUE(ran.empty());

  calls->setOnCall(false);
  engine.runReady();
  // Each cleanup follows its own query directly and is not saved up for the end; "second" has
  // none.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "first cleanup", "second", "third", "third cleanup"}));
  EXPECT_EQ(queue->heldQueryCount(), 0u);

  // A later call-status notification finds nothing held.
  ran.clear();
  calls->setOnCall(true);
  engine.runReady();
  calls->setOnCall(false);
  engine.runReady();
  EXPECT_TRUE(ran.empty());
}

TEST_F(StatusQueryQueueTest, ACallStatusChangeDuringACallRunsNothing) {
  calls->setOnCall(true);
  engine.runReady();
  enqueue("held");
  // Another notification while still on a call (a second call line, say).
  platform::NotificationCenter::defaultCenter().postNotificationName(QLCallMonitorCallStatusChanged);
  engine.runReady();
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(queue->heldQueryCount(), 1u);
}

TEST_F(StatusQueryQueueTest, HoldsAtMost200AndRunsOnlyTheCleanupOfTheOneDropped) {
  calls->setOnCall(true);
  engine.runReady();
  for (int i = 0; i < 200; ++i) enqueue("q" + std::to_string(i), /*withCleanup=*/false);
  EXPECT_TRUE(ran.empty());
  // This is the 201st query. Its cleanup runs during the enqueue call, so its caller can release
  // what it holds although the query will not run.
  enqueue("dropped");
  EXPECT_EQ(ran, (std::vector<std::string>{"dropped cleanup"}));
  EXPECT_EQ(queue->heldQueryCount(), 200u);

  ran.clear();
  calls->setOnCall(false);
  engine.runReady();
  // Stops the test here on a mismatch, as front() and back() are undefined on an empty vector.
  ASSERT_EQ(ran.size(), 200u);
  EXPECT_EQ(ran.front(), "q0");
  // From q0 to q199, the earlier queries all kept their places: a full queue turns away the
  // newcomer, not the oldest.
  EXPECT_EQ(ran.back(), "q199");
}

TEST_F(StatusQueryQueueTest, IgnoresARequestWithoutAQuery) {
  for (bool onCall : {false, true}) {
    calls->setOnCall(onCall);
    engine.runReady();
    // Without a query the cleanup is ignored too, on a call or off it, unlike the cleanup of a
    // query dropped from a full queue.
    queue->enqueueQueryBlockCleanup(nullptr, [this] { ran.push_back("cleanup"); });
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(queue->heldQueryCount(), 0u);
  }
}

}  // namespace
