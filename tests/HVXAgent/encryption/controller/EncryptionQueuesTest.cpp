#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/TestEngine.h"

namespace {

using Controller = hvx::encryption::HVXEncryptionController;

class EncryptionQueues : public ::testing::Test {
 protected:
  void SetUp() override { hvx::Logger::shared().setStandardErrorLoggingEnabled(false); }
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // Runs `check` as a task of the priority's queue and waits for it.
  void onQueueOf(int64_t priority, std::function<void()> check) {
    bool ran = false;
    // The lambda holds references to locals of this helper. That works because runReady() runs the
    // task before the helper returns, which the assertion on `ran` confirms.
    controller->performBlockPriority([&] {
      check();
      ran = true;
    }, priority);
    engine.runReady();
    // A failed ASSERT leaves only this helper, so the calling test goes on after it.
    ASSERT_TRUE(ran);
  }

  bool warned() const { return log->containsText("Access to encryption on the wrong thread"); }

  // Member order matters: the engine is built before the controller and destroyed after it, and
  // the log must exist before the scope that takes it.
  platform::TestEngine engine;
  std::shared_ptr<hvx::RecordingLogSink> log = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope{log};
  std::shared_ptr<Controller> controller = Controller::create();
};

TEST_F(EncryptionQueues, APriorityPicksItsQueueAndContextKey) {
  struct Case {
    int64_t priority;
    const char* queue;
    const char* key;
    platform::QualityOfService qos;
  };
  // The rows for 250, 0 and -1 pin the fallback: they match neither 100 nor 300 and land on the
  // default queue, with the same context key as 200.
  const Case cases[] = {
      {100, "_HVXEncryptionQueueSync", "_MessageEncryptionContextSync", platform::QualityOfService::Utility},
      {200, "_HVXEncryptionQueueDefault", "_MessageEncryptionContextDefault", platform::QualityOfService::Default},
      {250, "_HVXEncryptionQueueDefault", "_MessageEncryptionContextDefault", platform::QualityOfService::Default},
      {0, "_HVXEncryptionQueueDefault", "_MessageEncryptionContextDefault", platform::QualityOfService::Default},
      {-1, "_HVXEncryptionQueueDefault", "_MessageEncryptionContextDefault", platform::QualityOfService::Default},
      {300, "_HVXEncryptionQueueUrgent", "_MessageEncryptionContextUrgent",
       platform::QualityOfService::UserInitiated},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(controller->_queueForPriority(test.priority).name(), test.queue) << test.priority;
    // Wrapping one side in a std::string makes this a comparison of text; EXPECT_EQ on two
    // character pointers would compare addresses.
    EXPECT_EQ(std::string(controller->_specificForPriority(test.priority)), test.key) << test.priority;
    EXPECT_EQ(controller->_queueForPriority(test.priority).qualityOfService(), test.qos) << test.priority;
    // The current queue and its context value can be seen only from inside a task, so these two
    // checks run on the queue itself.
    onQueueOf(test.priority, [&] {
      EXPECT_EQ(platform::Queue::current(), controller->_queueForPriority(test.priority)) << test.priority;
      EXPECT_EQ(controller->currentContextValueForKey(test.key), 1) << test.priority;
    });
  }
  // The queues are made once: the same priority always gives the same queue.
  EXPECT_EQ(controller->_queueForPriority(200), controller->_queueForPriority(250));
  EXPECT_NE(controller->_queueForPriority(100), controller->_queueForPriority(300));
}

TEST_F(EncryptionQueues, TheThreadCheckWarnsOnlyOffThePrioritysQueue) {
  struct Case {
    const char* name;
    // Here 0 marks a direct call from the test body. It must not reach onQueueOf, where it would
    // count as a priority and select the default queue.
    int64_t runOn;  // 0: the main queue
    int64_t checked;
    bool warns;
  };
  const Case cases[] = {
      {"urgent on urgent", 300, 300, false},
      {"sync checked on urgent", 300, 100, true},
      {"250 on the default queue", 200, 250, false},
      {"default checked on sync", 100, 200, true},
      {"urgent from the main queue", 0, 300, true},
  };
  for (const Case& test : cases) {
    // Without the clear, the warning of "sync checked on urgent" would still be found in the next
    // case, which expects none.
    log->clear();
    bool returned = false;
    auto check = [&] {
      controller->checkThreadPriority(test.checked);
      // Reached only when the check comes back, so a mismatch is shown to warn and carry on, not
      // to stop the caller.
      returned = true;
    };
    if (test.runOn == 0) {
      check();
    } else {
      onQueueOf(test.runOn, check);
    }
    EXPECT_TRUE(returned) << test.name;
    EXPECT_EQ(warned(), test.warns) << test.name;
    if (test.warns) {
      EXPECT_TRUE(log->containsText(std::string(109, '*'))) << test.name;
      EXPECT_TRUE(log->containsText("Backtrace:")) << test.name;
    }
  }
}

TEST_F(EncryptionQueues, ASynchronousSubmissionFromItsOwnQueueRunsInline) {
  std::vector<std::string> order;
  onQueueOf(300, [&] {
    order.push_back("outer");
    // The waiting submission is made by a task of the very queue it targets. If it were queued
    // behind that task, each would wait for the other; running it inline gives outer, inner,
    // after.
    controller->performBlockWaitUntilDonePriority([&] {
      EXPECT_TRUE(controller->currentContextValueForKey("_MessageEncryptionContextUrgent"));
      order.push_back("inner");
    }, true, 300);
    order.push_back("after");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "after"}));
}

TEST_F(EncryptionQueues, ASynchronousSubmissionFromElsewhereRunsOnTheQueueAndReturnsAfterIt) {
  bool ran = false;
  controller->performBlockWaitUntilDonePriority([&] {
    EXPECT_EQ(platform::Queue::current(), controller->_queueForPriority(100));
    ran = true;
  }, true, 100);
  // No runReady() precedes this check: the waiting call alone has to get the block run.
  EXPECT_TRUE(ran);
  // From another encryption queue it hops too.
  bool hopped = false;
  onQueueOf(300, [&] {
    controller->performBlockWaitUntilDonePriority([&] {
      EXPECT_EQ(platform::Queue::current(), controller->_queueForPriority(200));
      hopped = true;
    }, true, 200);
    // Checked inside the outer task, so the block on the default queue must have finished before
    // the urgent task went on.
    EXPECT_TRUE(hopped);
  });
}

TEST_F(EncryptionQueues, WithoutWaitingTheWorkIsQueuedInOrder) {
  std::vector<int> order;
  // `i` is copied because the blocks run after the loop has ended; `order` can be a reference
  // since it outlives runReady().
  for (int i = 0; i < 3; ++i) controller->performBlockWaitUntilDonePriority([&order, i] { order.push_back(i); }, false, 200);
  EXPECT_TRUE(order.empty());
  engine.runReady();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(EncryptionQueues, NoBlockDoesNothing) {
  controller->performBlockPriority(nullptr, 200);
  controller->performBlockWaitUntilDonePriority(nullptr, true, 200);
  controller->performBlockWaitUntilDonePriority(nullptr, false, 300);
  // Pumping the engine gives a wrongly queued empty block the chance to be called.
  engine.runReady();
  EXPECT_FALSE(log->containsText("Missing queue"));
}

// Without a key store, a peer-ID manager or the schemes, every request is still answered once:
// the lookup that cannot start fails the request (600, 601), the synchronous forms fail.
TEST_F(EncryptionQueues, ProtectionRequestsAnswerOnceWithoutTheirNeighbours) {
  int calls = 0;
  // Starts at -1, so the 600 expected below can only have come from the completion.
  int64_t errorType = -1;
  controller->encryptMessageDataMyURIMyIdentityToURIToTokenServicePriorityCompletionBlock(
      {1, 2}, "mailto:me@example.com", hvx::Value(), "mailto:peer@example.com", {9}, "com.vexlo.torvik", 200,
      [&](const std::optional<hvx::Data>& token, int64_t, bool success, const std::optional<hvx::Data>& result,
          int64_t error) {
        ++calls;
        EXPECT_EQ(token, hvx::Data{9});
        EXPECT_FALSE(success);
        EXPECT_FALSE(result);
        errorType = error;
      });
  controller->decryptMessageDataMyURIMyIdentityFromURITokenServiceTypePriorityCompletionBlock(
      {1, 2}, "mailto:me@example.com", hvx::Value(), "mailto:peer@example.com", hvx::Data{9}, "com.vexlo.torvik", 1,
      300, [&](const std::optional<hvx::Data>&, int64_t, bool success, const std::optional<hvx::Data>&, int64_t) {
        ++calls;
        EXPECT_FALSE(success);
      });
  // Neither completion may run inside the call that took it; both answers arrive once the engine
  // runs.
  EXPECT_EQ(calls, 0);
  engine.runReady();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(errorType, 600);
  int64_t error = 0;
  int64_t type = 1;
  EXPECT_FALSE(controller->encryptMessageDataToTokenTypeDeviceIDPriorityError({1}, std::nullopt, &type, "device", 300,
                                                                               &error));
  EXPECT_EQ(error, 201);
  EXPECT_FALSE(controller->decryptMessageDataFromTokenTypeDeviceIDPriorityError({1}, std::nullopt, 1, "device", 300,
                                                                                &error));
  // The same variable still held 201 from the encryption, so 200 proves that the decryption wrote
  // its own code.
  EXPECT_EQ(error, 200);
}

}  // namespace
