// What the real halvixd writes to its log for its clients: every line of a set-up (and of a
// set-up that replaces the client's earlier one), in order, with its level and category; and
// after a burst of set-ups and a SIGTERM, every line of every set-up and the shutdown's lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/paths/RootDirectory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/PacketPipeRoot.h"

namespace {

using hvx::test::ChildProcess;

constexpr double kSeconds = 5;

// A halvixd on a root of its own, its log in a file there.
class LoggingDaemon {
 public:
  explicit LoggingDaemon(const std::filesystem::path& root)
      : log_(root / "halvixd.log"),
        process_({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root).string()}, ChildProcess::Options{.errorsTo = log_.c_str()}) {
    platform::RootDirectory::setCurrent(root);
  }

  // A client once the endpoint answers (a bounded wait), or null.
  std::unique_ptr<hvx::client::BlockingServiceConnection> connect() {
    std::unique_ptr<hvx::client::BlockingServiceConnection> client;
    std::string error;
    process_.waitUntil([&] {
      client = hvx::client::BlockingServiceConnection::connect(kHVXDaemonAuthGrantPortName, &error);
      return client != nullptr;
    });
    if (!client) ADD_FAILURE() << "no endpoint: " << error << "\n" << log();
    return client;
  }

  // Ends the daemon with SIGTERM; its exit code, or -1.
  int terminate() {
    process_.deliver(SIGTERM);
    return process_.waitForExitCode();
  }

  std::string log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> all;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

 private:
  std::string log_;
  ChildProcess process_;
};

platform::IpcMessage setupRequest(const std::string& listenerID) {
  hvx::ValueDictionary request;
  request.set("setup-request", hvx::Value(true));
  request.set("portName", hvx::Value(listenerID));
  hvx::ValueDictionary info;
  info.set("processName", hvx::Value("log-test"));
  request.set("setupInfo", hvx::Value(std::move(info)));
  return platform::IpcMessage(std::move(request));
}

// The part of a log line after its time and process: "<Level> <Family>:<category>: <text>".
std::string withoutPrefix(const std::string& line) {
  const size_t close = line.find("] ");
  return close == std::string::npos ? line : line.substr(close + 2);
}

size_t countStarting(const std::vector<std::string>& lines, const std::string& start) {
  size_t count = 0;
  for (const std::string& line : lines) count += withoutPrefix(line).rfind(start, 0) == 0;
  return count;
}

// Each of `expected` starts a line, in this order, each after the one before; the lines between
// them are not looked at. The index after the last one matched, or npos (with a failure).
size_t expectInOrder(const std::vector<std::string>& lines, size_t from, const std::vector<std::string>& expected,
                     const std::string& all) {
  for (const std::string& start : expected) {
    bool found = false;
    for (; from < lines.size() && !found; ++from) found = withoutPrefix(lines[from]).rfind(start, 0) == 0;
    if (!found) {
      ADD_FAILURE() << "missing, or out of order: " << start << "\n" << all;
      return std::string::npos;
    }
  }
  return from;
}

// A client of no entitlement (this test program is not installed beside halvixd) that names no
// services: its set-up, then a second set-up on the same connection, which replaces the first.
TEST(HalvixdLog, EveryLineOfASetUpAndOfItsReplacementInOrderWithItsCategory) {
  hvx::test::TemporaryDirectory root("hvx-halvixd-log");
  ASSERT_FALSE(root.path().empty());
  LoggingDaemon daemon(root.path());
  std::unique_ptr<hvx::client::BlockingServiceConnection> client = daemon.connect();
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client->sendWithReply(setupRequest("log.client"), kSeconds)) << daemon.log();
    ASSERT_TRUE(client->nextEvent(0)) << "setupCompleteWithInfo: comes before the reply\n" << daemon.log();
  }
  client.reset();
  ASSERT_EQ(daemon.terminate(), 0) << daemon.log();

  const std::vector<std::string> lines = daemon.lines();
  const std::string all = daemon.log();
  const std::vector<std::string> setUp = {
      "Default HVX:HVXDaemonMIGInterface: Incoming peer auth grant request",
      "Default Transport:HVXDaemon: Setting up connection to listener ID: <10 chars>  bundle ID: <empty>",
      "Default Registration:Registration: Service info: {}",
      "Default Registration:Registration: Enabled accounts info: {}",
      "Default Registration:Registration: Dependent devices info: {}",
      "Default Transport:HVXDaemon: Updating interested bundle IDs to: ()",
      "Default Transport:HVXDaemon: Granting access 1 to listener: <10 chars> pid: ",
      "Default Registration:Registration: Port name request for: <10 chars> from pid: ",
  };
  const std::vector<std::string> replacement = {
      "Default HVX:HVXDaemonMIGInterface: Incoming peer auth grant request",
      "Default Transport:HVXDaemon: Found existing listener <10 chars> for pid ",
      "Default Transport:HVXDaemon: Removing listener ID: <10 chars>",
      "Default Transport:HVXDaemon: Updating interested bundle IDs to: ()",
      "Default Transport:HVXDaemon: Setting up connection to listener ID: <10 chars>  bundle ID: <empty>",
      "Default Registration:Registration: Service info: {}",
      "Default Registration:Registration: Enabled accounts info: {}",
      "Default Registration:Registration: Dependent devices info: {}",
      "Default Transport:HVXDaemon: Updating interested bundle IDs to: ()",
      "Default Transport:HVXDaemon: Granting access 1 to listener: <10 chars> pid: ",
      "Default Registration:Registration: Port name request for: <10 chars> from pid: ",
  };
  size_t at = expectInOrder(lines, 0, setUp, all);
  ASSERT_NE(at, std::string::npos);
  at = expectInOrder(lines, at, replacement, all);
  ASSERT_NE(at, std::string::npos);
  expectInOrder(lines, at, {"Default HVX:HVXDaemon: Quit - notifying about shutdown"}, all);
  EXPECT_EQ(countStarting(lines, "Default HVX:HVXDaemonMIGInterface: Incoming peer auth grant request"), 2u) << all;
}

// A burst of set-ups, each answered, and a SIGTERM at once after the last answer: the log holds
// every line of every set-up, then the shutdown's.
TEST(HalvixdLog, ASigtermAfterABurstOfSetUpsLeavesEveryLineOfThemInTheLog) {
  hvx::test::TemporaryDirectory root("hvx-halvixd-burst");
  ASSERT_FALSE(root.path().empty());
  LoggingDaemon daemon(root.path());
  std::unique_ptr<hvx::client::BlockingServiceConnection> client = daemon.connect();
  ASSERT_TRUE(client);
  constexpr size_t kSetUps = 40;
  for (size_t i = 0; i < kSetUps; ++i) ASSERT_TRUE(client->send(setupRequest("burst.client")));
  // The set-ups' replies: every one of them was performed.
  size_t replies = 0;
  while (replies < kSetUps && client->nextEvent(kSeconds)) {
    // Only the events come to nextEvent; the replies go unclaimed. One event per set-up.
    ++replies;
  }
  ASSERT_EQ(replies, kSetUps) << daemon.log();
  ASSERT_EQ(daemon.terminate(), 0) << daemon.log();

  const std::vector<std::string> lines = daemon.lines();
  const std::string all = daemon.log();
  EXPECT_EQ(countStarting(lines, "Default HVX:HVXDaemonMIGInterface: Incoming peer auth grant request"), kSetUps) << all;
  EXPECT_EQ(countStarting(lines, "Default Transport:HVXDaemon: Setting up connection to listener ID: "), kSetUps) << all;
  EXPECT_EQ(countStarting(lines, "Default Transport:HVXDaemon: Granting access 1 to listener: "), kSetUps) << all;
  EXPECT_EQ(countStarting(lines, "Default Registration:Registration: Port name request for: "), kSetUps) << all;
  EXPECT_EQ(countStarting(lines, "Default Transport:HVXDaemon: Found existing listener "), kSetUps - 1) << all;
  const size_t lastSetUp = [&] {
    size_t last = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (withoutPrefix(lines[i]).rfind("Default Registration:Registration: Port name request for: ", 0) == 0) last = i;
    }
    return last;
  }();
  expectInOrder(lines, lastSetUp,
                {"Default HVX:HVXDaemon: Quit - notifying about shutdown", "Default HVX:HVXDaemon: Quit - shutting down daemon"},
                all);
}

}  // namespace
