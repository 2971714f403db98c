/*
 * Feeds change dictionaries of differing content to the handler that makeApplicationStateHandler()
 * builds, and checks which of them lead to a callback and on what queue. The handler is called
 * from a serial queue of the test's own and the engine is then drained, so the hop to the main
 * queue becomes observable. A case leaves a key out of the dictionary by leaving its optional
 * empty.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "HVXAgent/core/ApplicationStateHandler.h"
#include "platform/log/Logger.h"
#include "platform/runtime/TestEngine.h"
#include "platform/value/Value.h"

namespace {

struct StateCase {
  const char* name;
  std::optional<int64_t> pid;
  std::optional<hvx::Value> state;
  // True requires a pid in the case, because the test dereferences it in that branch.
  bool reported;
};

// Found by gtest through argument-dependent lookup, so a failing case prints its name instead of
// the raw bytes of the struct.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class ApplicationStateHandlerTest : public ::testing::TestWithParam<StateCase> {
 protected:
  void SetUp() override { hvx::Logger::shared().setStandardErrorLoggingEnabled(false); }
  void TearDown() override { hvx::Logger::shared().resetSettingsForTesting(); }
  platform::TestEngine engine_;
};

TEST_P(ApplicationStateHandlerTest, PostsOnlySuspensionsToTheMainQueue) {
  const StateCase& c = GetParam();
  std::vector<pid_t> suspended;
  std::vector<bool> onMain;
  PLSApplicationStateMonitor::Handler handler = hvx::core::makeApplicationStateHandler([&](pid_t pid, std::optional<uint64_t>) {
    suspended.push_back(pid);
    onMain.push_back(platform::Queue::current().isMain());
  });
  hvx::ValueDictionary change;
  if (c.pid) change.set(std::string(PLSApplicationStateProcessIDKey), hvx::Value(*c.pid));
  if (c.state) change.set(std::string(PLSApplicationStateKey), *c.state);

  // The monitor calls it on its own queue; the daemon's part must wait for the main queue.
  platform::Queue monitorQueue = platform::Queue::serial("test.monitor");
  monitorQueue.async([&] {
    handler(change);
    EXPECT_TRUE(suspended.empty());
  });
  // Runs the monitor task and the work it posts. The lambdas hold the locals by reference, so both
  // must finish before the body returns.
  engine_.runReady();

  if (c.reported) {
    EXPECT_EQ(suspended, std::vector<pid_t>{static_cast<pid_t>(*c.pid)});
    EXPECT_EQ(onMain, std::vector<bool>{true});
  } else {
    EXPECT_TRUE(suspended.empty());
  }
}

// Each unreported case differs from the first in one input: 321 with the integer 2 is reported,
// 321 with the string "2" is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationStateHandlerTest,
    ::testing::Values(StateCase{"suspended", 321, hvx::Value(int64_t{2}), true},
                      StateCase{"running", 321, hvx::Value(int64_t{3}), false},
                      StateCase{"terminated", 321, hvx::Value(int64_t{1}), false},
                      StateCase{"no_pid", std::nullopt, hvx::Value(int64_t{2}), false},
                      StateCase{"no_state", 321, std::nullopt, false},
                      StateCase{"state_of_another_kind", 321, hvx::Value("2"), false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
