// The real halvixd and its push connection against a started hvx-pushd: hvxctl push-state and
// the server's device list agree, a killed and restarted server on the same state is
// reconnected to under the same token, two daemons get two tokens, and without
// conf/push-server.plist the daemon never connects.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/HvxctlRun.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/PacketPipeRoot.h"

namespace {

using hvx::test::ChildProcess;

// hvxctl push-state as its "key: value" lines; empty when it failed.
std::map<std::string, std::string> pushState(const std::filesystem::path& root) {
  const hvx::test::HvxctlRun run = hvx::test::runHvxctl(HVX_HVXCTL, root, {"push-state"});
  std::map<std::string, std::string> lines;
  if (run.exitCode != 0) return lines;
  size_t start = 0;
  while (start < run.output.size()) {
    const size_t end = run.output.find('\n', start);
    const std::string line = run.output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 2);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}


// "<32 bytes: 0a1b...>": the truncated form of a token whose hex starts with 0a1b.
std::string truncatedHex(const std::string& hex) { return "<32 bytes: " + hex.substr(0, 4) + "...>"; }

std::string topicsText(const hvx::ValueDictionary& device) {
  const hvx::Value* topics = device.find("topics");
  if (!topics || !topics->arrayValue()) return "?";
  if (topics->arrayValue()->empty()) return "(empty)";
  std::string text;
  for (const hvx::Value& topic : *topics->arrayValue()) text += (text.empty() ? "" : ", ") + topic.as<std::string>().value_or("?");
  return text;
}

// A started halvixd on its own root.
struct Daemon {
  explicit Daemon(const char* name) : root(name) {}
  bool start() {
    process = std::make_unique<ChildProcess>(std::vector<std::string>{HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()},
                                             ChildProcess::Options{.readErrors = true});
    return process->started() && process->waitForLineEndingWith("Now accepting query grants, setup complete");
  }
  // Asks push-state until it says connected, within the child's bound.
  bool waitUntilConnected() {
    return process->waitUntil([&] { return pushState(root.path())["connected"] == "yes"; });
  }
  int stop() {
    process->deliver(SIGTERM);
    return process->waitForExitCode();
  }
  hvx::test::TemporaryDirectory root;
  std::unique_ptr<ChildProcess> process;
};

class HalvixdPushTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()); }

  // The devices the server lists, by token in hex.
  std::map<std::string, hvx::ValueDictionary> devices() const {
    std::map<std::string, hvx::ValueDictionary> byToken;
    for (const hvx::Value& device : server_.devices()) {
      if (auto token = device.get<std::string>("token")) byToken[*token] = *device.dictionaryValue();
    }
    return byToken;
  }

  hvx::test::PushServerProcess server_{HVX_PUSHD};
};

TEST_F(HalvixdPushTest, ConnectsKeepsItsTokenAcrossAServerRestartAndASecondDaemonGetsAnother) {
  Daemon first("hvx-halvixd-push-a");
  ASSERT_TRUE(server_.writeRootConfiguration(first.root.path()));
  ASSERT_TRUE(first.start()) << first.process->output();
  ASSERT_TRUE(first.waitUntilConnected()) << first.process->output();

  std::map<std::string, std::string> state = pushState(first.root.path());
  EXPECT_EQ(state["server"], "127.0.0.1:" + std::to_string(server_.pushPort()));
  std::map<std::string, hvx::ValueDictionary> listed = devices();
  ASSERT_EQ(listed.size(), 1u);
  const std::string token = listed.begin()->first;
  EXPECT_EQ(hvx::Value(listed.begin()->second).get<bool>("connected"), true);
  EXPECT_EQ(state["token"], truncatedHex(token));
  EXPECT_EQ(state["topics"], topicsText(listed.begin()->second));

  // kill -9 and a restart on the same state and port: the same token again.
  server_.kill9();
  ASSERT_TRUE(first.process->waitUntil([&] { return pushState(first.root.path())["connected"] == "no"; }));
  ASSERT_TRUE(server_.restartOnSamePorts());
  ASSERT_TRUE(first.waitUntilConnected()) << first.process->output();
  listed = devices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.begin()->first, token);
  EXPECT_EQ(hvx::Value(listed.begin()->second).get<bool>("connected"), true);
  EXPECT_EQ(pushState(first.root.path())["token"], truncatedHex(token));

  Daemon second("hvx-halvixd-push-b");
  ASSERT_TRUE(server_.writeRootConfiguration(second.root.path()));
  ASSERT_TRUE(second.start()) << second.process->output();
  ASSERT_TRUE(second.waitUntilConnected()) << second.process->output();
  listed = devices();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& [hex, device] : listed) EXPECT_EQ(hvx::Value(device).get<bool>("connected"), true) << hex;
  EXPECT_NE(pushState(second.root.path())["token"], "none");

  EXPECT_EQ(second.stop(), 0) << second.process->output();
  EXPECT_EQ(first.stop(), 0) << first.process->output();
}

TEST_F(HalvixdPushTest, WithoutAConfigurationTheDaemonNeverConnectsAndSaysSoOnce) {
  Daemon daemon("hvx-halvixd-push-none");
  ASSERT_TRUE(daemon.start()) << daemon.process->output();
  std::map<std::string, std::string> state = pushState(daemon.root.path());
  EXPECT_EQ(state["connected"], "no");
  EXPECT_EQ(state["token"], "none");
  EXPECT_EQ(state["server"].rfind("none", 0), 0u) << state["server"];
  EXPECT_EQ(daemon.stop(), 0);
  size_t said = 0;
  for (const std::string& line : daemon.process->lines()) {
    said += line.find("No push server configured") != std::string::npos;
  }
  EXPECT_EQ(said, 1u) << daemon.process->output();
  EXPECT_TRUE(devices().empty());
}

}  // namespace
