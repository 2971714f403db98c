/*
 * Checks the text commands that drive the system monitor, at the level of the command registry and
 * without a socket. The fixture registers the commands with a function that looks up the monitor,
 * and run() dispatches a command and hands back its reply. Parameterised sequences compare reply
 * texts, where each step builds on the state left by the ones before. The remaining tests look at
 * the monitor itself, at the full state report and at what happens when there is no monitor.
 */
#include "platform/system/SystemMonitorControlCommands.h"

#include <gtest/gtest.h>

#include "platform/runtime/TestEngine.h"

namespace {

using platform::ControlReply;
using platform::ControlRequest;

class SystemMonitorControlCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The function reads monitor_ whenever it is called, not once at registration, so a test can
    // take the monitor away afterwards.
    platform::addSystemMonitorControlCommands(registry_, [this] { return monitor_; });
  }

  ControlReply run(const std::string& command, std::vector<std::string> arguments = {}) {
    // The responder writes into this local by reference, so the reply has to arrive before
    // dispatch returns. If none came, the expectation fails and a failure reply is returned, which
    // spares callers a check for an empty optional.
    std::optional<ControlReply> reply;
    registry_.dispatch(ControlRequest(command, std::move(arguments)),
                       platform::ControlResponder([&](ControlReply r) { reply = std::move(r); }));
    EXPECT_TRUE(reply) << command;
    return reply.value_or(ControlReply::failure("no reply"));
  }

  platform::TestEngine engine_;
  platform::ControlCommandRegistry registry_;
  std::shared_ptr<QLSystemMonitor> monitor_ =
      QLSystemMonitor::create({}, std::make_shared<platform::SettableProtectionState>());
};

struct CommandCase {
  const char* command;
  std::vector<std::string> arguments;
  bool ok;
  const char* text;  // the result, or a part of the error
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.command; }

// The parameter is a whole sequence, not one command, because replies such as "already locked"
// depend on earlier steps.
class SystemMonitorCommands : public SystemMonitorControlCommandsTest,
                              public ::testing::WithParamInterface<std::vector<CommandCase>> {};

// Each case is a sequence run against one fresh monitor.
TEST_P(SystemMonitorCommands, AnswerAsExpected) {
  for (const CommandCase& c : GetParam()) {
    ControlReply reply = run(c.command, c.arguments);
    // Asserts rather than expects: once one step goes wrong the state is off, and later steps
    // would only add noise.
    ASSERT_EQ(reply.ok, c.ok) << c.command << ": " << reply.error;
    if (c.ok) {
      // A result must match in full, while an error needs only to contain the text, so "usage" is
      // enough for a wrong argument.
      EXPECT_EQ(reply.result, hvx::Value(c.text)) << c.command;
    } else {
      EXPECT_NE(reply.error.find(c.text), std::string::npos) << reply.error;
    }
  }
}

// Repeating a command is not an error: a second lock succeeds with "already locked". first-unlock
// differs and fails unless the first lock holds, while a plain unlock from there gives the same
// "first unlock since boot" answer. An on/off command takes exactly one argument, so none, two or
// another word gives the usage error.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SystemMonitorCommands,
    ::testing::Values(
        std::vector<CommandCase>{{"lock", {}, true, "locked"},
                                 {"lock", {}, true, "already locked"},
                                 {"unlock", {}, true, "unlocked"},
                                 {"unlock", {}, true, "already unlocked"}},
        std::vector<CommandCase>{{"first-unlock", {}, false, "not under the first lock"},
                                 {"first-lock", {}, true, "under the first lock since boot"},
                                 {"first-unlock", {}, true, "unlocked (first unlock since boot)"}},
        std::vector<CommandCase>{{"first-lock", {}, true, "under the first lock since boot"},
                                 {"unlock", {}, true, "unlocked (first unlock since boot)"}},
        std::vector<CommandCase>{{"sleep", {}, true, "asleep"}, {"sleep", {}, true, "already asleep"},
                                 {"wake", {}, true, "awake"}, {"wake", {}, true, "awake"}},
        std::vector<CommandCase>{{"memory-pressure", {"on"}, true, "under memory pressure"},
                                 {"memory-pressure", {"on"}, true, "already under memory pressure"},
                                 {"memory-pressure", {"off"}, true, "out of memory pressure"},
                                 {"memory-pressure", {}, false, "usage: memory-pressure on|off"},
                                 {"memory-pressure", {"maybe"}, false, "usage"},
                                 {"memory-pressure", {"on", "off"}, false, "usage"}},
        std::vector<CommandCase>{{"lock", {"now"}, false, "takes no arguments"}},
        std::vector<CommandCase>{{"backup", {"on"}, true, "backing up"},
                                 {"setup", {"off"}, true, "not set up"},
                                 {"shutting-down", {"on"}, true, "shutting down"},
                                 {"screen", {"off"}, true, "screen dark"},
                                 {"fast-user-switched", {"on"}, true, "fast user switched"},
                                 {"migration-finished", {}, true, "migration finished"}}));

TEST_F(SystemMonitorControlCommandsTest, CommandsDriveTheMonitor) {
  run("lock");
  EXPECT_TRUE(monitor_->isUnderDataProtectionLock());
  run("shutting-down", {"on"});
  EXPECT_TRUE(monitor_->systemIsShuttingDown());
  run("first-lock");
  EXPECT_TRUE(monitor_->isUnderFirstDataProtectionLock());
}

TEST_F(SystemMonitorControlCommandsTest, SystemStateReportsEveryField) {
  // Makes one field differ from its default, so a report built from a fresh state would not pass
  // the comparison.
  run("sleep");
  ControlReply reply = run("system-state");
  ASSERT_TRUE(reply.ok);
  ASSERT_TRUE(reply.result && reply.result->dictionaryValue());
  EXPECT_EQ(*reply.result->dictionaryValue(), monitor_->state().toDictionary());
  EXPECT_EQ(reply.result->get<bool>("asleep"), true);
}

TEST_F(SystemMonitorControlCommandsTest, WithoutAMonitorEveryCommandFails) {
  monitor_.reset();
  for (const char* command : {"lock", "system-state", "memory-pressure"}) {
    // "on" is wrong for lock and right for memory-pressure, yet both must say "not available": the
    // check for a monitor comes before the check of arguments.
    ControlReply reply = run(command, {"on"});
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.error.find("not available"), std::string::npos) << command;
  }
}

}  // namespace
