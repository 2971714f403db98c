// A real halvixd with a registered Vexlo ID account against a started hvx-directoryd and
// hvx-pushd: "hvxctl send" to a peer the directory knows is told the message is persisted (11,
// not last) and then its one final result, and the peer's token holds the message at the push
// server; a client without the messaging entitlement hears nothing; over the daily budget the
// client hears a final 2; nothing of the refused sends is stored. A daemon killed once the
// client heard 11 finds the message in its class database after the restart. (A Local account
// exists only while a device is paired, which this daemon cannot be yet: the refusal of a Local
// account's send is shown on fakes.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/ClientEntitlements.h"
#include "tests/e2e/MessagingPeer.h"
#include "tests/e2e/RegisteredRecordWrite.h"
#include "tests/e2e/ServiceClient.h"
#include "tests/e2e/StoredAccountDaemonRoot.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/StoredAccountRoot.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::ServiceClient;
using hvx::test::HalvixdDaemon;

constexpr const char* kService = "com.vexlo.torvik";
constexpr const char* kUniqueID = "E2E-SENDER";
constexpr const char* kLogin = "sender@example.com";
constexpr const char* kPeer = "mailto:peer@example.com";
constexpr const char* kStatusChanged = "account:registrationStatusInfoChanged:";

// The registration, messaging and urgent-priority entitlements for this test program and
// hvxctl; hvxctl's messaging ones for `hvxctlMessaging` only.
void grantEntitlements(const fs::path& root, const std::string& hvxctlMessaging) {
  hvx::e2e::grantClientEntitlements(
      root, {kService}, {.hvxctlMessaging = std::vector<std::string>{hvxctlMessaging}, .urgentPriority = true});
}

// Every regular file under `root` whose bytes hold `marker`.
std::vector<fs::path> filesHolding(const fs::path& root, const std::string& marker) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(marker) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// The index of the first of `lines` at or after `from` holding `text`, or lines.size().
size_t clientSendLineIndex(const std::vector<std::string>& lines, size_t from, const std::string& text) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

// "PID:TID" of a daemon log line ("... halvixd[PID:TID] ..."), empty when it has none.
std::string clientSendLineThread(const std::string& line) {
  const size_t open = line.find("halvixd[");
  const size_t close = open == std::string::npos ? open : line.find(']', open);
  return close == std::string::npos ? std::string() : line.substr(open + 8, close - open - 8);
}

bool registered(const ServiceClient& client) {
  for (const hvx::e2e::ClientEvent& event : client.events()) {
    if (event.selector == kStatusChanged && event.arguments.size() == 2 &&
        event.arguments[0].as<std::string>() == kUniqueID && event.arguments[1].get<int64_t>("Status") == 5) {
      return true;
    }
  }
  return false;
}

// A peer device on both servers: a token hvx-pushd registered, a registration of the peer's URI
// with a public message-protection identity made here.
struct Peer {
  hvx::Data token;
};

class ClientSendProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.start());
    ASSERT_TRUE(pushes_.start());
    const auto account = directory_.addAccount(kLogin, "secret-canary-65");
    ASSERT_TRUE(account);
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_.path();
    ASSERT_TRUE(directory_.addBagKeys({{std::string("peer-message-budget-daily-") + kService, Value(int64_t{1})}}, 1));
    grantEntitlements(root_, kService);
    ASSERT_TRUE(hvx::e2e::prepareStoredAccountRoot(root_, directory_, pushes_, {kService, kUniqueID, kLogin}, *account));
  }

  // Starts the daemon and waits until the account is registered.
  void startRegistered() {
    daemon_ = std::make_unique<HalvixdDaemon>(root_);
    ASSERT_TRUE(daemon_->ready()) << daemon_->process().output();
    client_ = ServiceClient::listen("e2e.send", kService);
    ASSERT_TRUE(client_);
    bool done = false;
    for (int round = 0; round < 4 && !done; ++round) {
      done = daemon_->process().waitUntil([&] {
        client_->drain();
        return registered(*client_);
      });
    }
    ASSERT_TRUE(done) << daemon_->process().output();
  }

  Peer addPeer() {
    const std::optional<hvx::Data> token = hvx::e2e::addMessagingPeer(directory_, pushes_, kService, kPeer);
    EXPECT_TRUE(token);
    return Peer{token.value_or(hvx::Data())};
  }

  std::vector<std::string> sendArguments(const std::string& account, const std::string& text) const {
    // Urgent, so that it is sent at once rather than left to the non-urgent window.
    return {"send", "account=" + account, std::string("service=") + kService, std::string("to=") + kPeer,
            "text=" + text, "priority=300", "wait=20"};
  }

  // The "update ..." lines of an hvxctl run, in order.
  static std::vector<std::string> updates(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(start, end - start);
      if (line.rfind("update ", 0) == 0) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  hvx::test::DirectoryServerProcess directory_{HVX_DIRECTORYD};
  hvx::test::PushServerProcess pushes_{HVX_PUSHD};
  hvx::test::TemporaryDirectory scratch_{"hvx-e2e-send"};
  fs::path root_;
  std::unique_ptr<HalvixdDaemon> daemon_;
  std::unique_ptr<ServiceClient> client_;
};

TEST_F(ClientSendProcess, SendsReachThePeerAndRefusalsAreToldOrNotAsTheClientMayHear) {
  ASSERT_NO_FATAL_FAILURE(startRegistered());
  const Peer peer = addPeer();

  const hvx::test::HvxctlRun sent = daemon_->hvxctl(sendArguments(kUniqueID, "hello peer"));
  daemon_->waitForLineWith("lastCall YES");
  const std::vector<std::string> first = updates(sent.output);
  ASSERT_GE(first.size(), 2u) << sent.output << "\n" << daemon_->process().output();
  EXPECT_EQ(first.front(), "update 11 more");
  EXPECT_EQ(first.back(), "update 0 last");
  EXPECT_EQ(std::count_if(first.begin(), first.end(),
                          [](const std::string& line) { return line.find(" last") != std::string::npos; }),
            1)
      << sent.output;
  EXPECT_EQ(sent.exitCode, 0) << sent.output;
  EXPECT_EQ(pushes_.storedMessages(peer.token).size(), 1u) << Value(pushes_.storedMessages()).description() << "\n" << daemon_->process().output();

  // Without the messaging entitlement for the service: no answer, nothing stored or sent.
  grantEntitlements(root_, "com.vexlo.private.other");
  std::vector<std::string> quiet = sendArguments(kUniqueID, "unentitled");
  quiet.back() = "wait=3";
  const hvx::test::HvxctlRun unentitled = daemon_->hvxctl(quiet);
  EXPECT_TRUE(updates(unentitled.output).empty()) << unentitled.output;
  EXPECT_EQ(unentitled.exitCode, 1);
  EXPECT_EQ(hvx::e2e::storedOutgoingMessages(root_), "");
  grantEntitlements(root_, kService);

  // The budget of one message a day is spent: a final 2, nothing stored or sent.
  const hvx::test::HvxctlRun over = daemon_->hvxctl(sendArguments(kUniqueID, "over budget"));
  EXPECT_EQ(updates(over.output), std::vector<std::string>{"update 2 last com.vexlo.hvx.send 2"})
      << over.output << "\n" << daemon_->process().output();
  EXPECT_EQ(hvx::e2e::storedOutgoingMessages(root_), "");
  EXPECT_EQ(pushes_.storedMessages(peer.token).size(), 1u);
  EXPECT_FALSE(daemon_->waitForLineWith("*** Over budget, failing sendMessage on service: com.vexlo.torvik").empty());
}

// Once a send has its final result its row is gone, and so is its text from every file under the
// root, the databases' logs included; an orderly exit leaves no log or index of a message database.
TEST_F(ClientSendProcess, ASentTextLeavesNoTraceUnderTheRoot) {
  ASSERT_NO_FATAL_FAILURE(startRegistered());
  const Peer peer = addPeer();
  const std::string marker = "text-marker-4f1c9b";
  const hvx::test::HvxctlRun sent = daemon_->hvxctl(sendArguments(kUniqueID, marker));
  const std::vector<std::string> told = updates(sent.output);
  ASSERT_FALSE(told.empty()) << sent.output << "\n" << daemon_->process().output();
  ASSERT_EQ(told.back(), "update 0 last") << sent.output << "\n" << daemon_->process().output();
  EXPECT_EQ(pushes_.storedMessages(peer.token).size(), 1u);
  // Read as plain bytes while waiting: a second connection would hold off the log's checkpoint.
  (void)daemon_->process().waitUntil([&] { return filesHolding(root_, marker).empty(); });
  EXPECT_EQ(filesHolding(root_, marker), std::vector<fs::path>()) << daemon_->process().output();
  EXPECT_EQ(hvx::e2e::storedOutgoingMessages(root_), "");

  client_.reset();
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().output();
  EXPECT_EQ(filesHolding(root_, marker), std::vector<fs::path>());
  for (const auto& entry : fs::directory_iterator(root_ / "Library" / "Halvix")) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".db-wal") || name.ends_with(".db-shm")) << name;
  }
}

TEST_F(ClientSendProcess, AMessageToldPersistedSurvivesAKilledDaemon) {
  ASSERT_NO_FATAL_FAILURE(startRegistered());
  ASSERT_TRUE(hvx::e2e::waitForRegisteredRecordWrite(*daemon_, kUniqueID)) << daemon_->process().output();
  addPeer();
  // The peer lookup is held at the directory, so the send cannot finish before the kill.
  ASSERT_TRUE(directory_.setFault({{"key", "id-query"}, {"hold", true}}));

  std::vector<std::string> arguments{HVX_HVXCTL, "--root", root_.string()};
  for (const std::string& a : sendArguments(kUniqueID, "survives")) arguments.push_back(a);
  hvx::test::ChildProcess ctl(arguments, hvx::test::ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(ctl.started());
  ASSERT_TRUE(ctl.waitForLine("update 11 more")) << ctl.output() << "\n" << daemon_->process().output();
  std::string identifier;
  for (const std::string& line : ctl.lines()) {
    if (line.rfind("identifier ", 0) == 0) identifier = line.substr(11);
  }
  ASSERT_FALSE(identifier.empty()) << ctl.output();
  daemon_->kill();
  client_.reset();
  ctl.waitForExit();

  daemon_ = std::make_unique<HalvixdDaemon>(root_);
  ASSERT_TRUE(daemon_->ready()) << daemon_->process().output();
  const std::string stored = hvx::e2e::storedOutgoingMessages(root_);
  EXPECT_NE(stored.find(identifier), std::string::npos) << stored << "\n" << daemon_->process().output();
  directory_.clearFaults();
  directory_.releaseHeld();
}

// The lines a send owes to the log, each in its place; the urgent priority queue's work (the
// router's store request, the code-11 notice) on that queue's thread, not the main thread.
TEST_F(ClientSendProcess, ASendLogsItsLinesInOrderAndItsPriorityQueueWorkRunsThere) {
  ASSERT_NO_FATAL_FAILURE(startRegistered());
  addPeer();
  const hvx::test::HvxctlRun sent = daemon_->hvxctl(sendArguments(kUniqueID, "in order"));
  ASSERT_EQ(sent.exitCode, 0) << sent.output << "\n" << daemon_->process().output();
  std::string identifier;
  std::istringstream output(sent.output);
  for (std::string line; std::getline(output, line);) {
    if (line.rfind("identifier ", 0) == 0) identifier = line.substr(11);
  }
  ASSERT_FALSE(identifier.empty()) << sent.output;
  const std::string deleted = "Deleting sent outgoing message with guid " + identifier + "? YES";
  ASSERT_FALSE(daemon_->waitForLineWith(deleted).empty()) << daemon_->process().output();
  const std::vector<std::string>& lines = daemon_->process().lines();

  // Chains of lines that keep their order; the chains may interleave.
  const std::vector<std::vector<std::string>> chains = {
      {"Daemon Attempting To Send message from account", "Enabling encryption for this message though it isn't "
       "explicitly requested.", "CanSendUrgent YES ForceImmediateSend NO hasSpecialTrafficClass NO",
       "Asked to store outgoing message with GUID " + identifier, "Sending message (c = ",
       " => Send completed with resultCode 0, send error (null), lastCall YES"},
      {"Asked to store outgoing message with GUID " + identifier,
       "Notifying client HVXResponsePersisted(11) for com.vexlo.torvik id " + identifier,
       "Updating listener on " + identifier + " with responseCode 11 error (null)  lastCall NO",
       "Updating listener on " + identifier + " with responseCode 0 error (null)  lastCall YES"},
      {" => Send completed with resultCode 0, send error (null), lastCall YES", deleted},
  };
  for (const std::vector<std::string>& chain : chains) {
    size_t at = 0;
    for (const std::string& text : chain) {
      at = clientSendLineIndex(lines, at, text);
      ASSERT_LT(at, lines.size()) << "missing or out of order: " << text << "\n" << daemon_->process().output();
    }
  }
  const std::string stored = lines[clientSendLineIndex(lines, 0, "Asked to store outgoing message with GUID " + identifier)];
  const std::string persisted = lines[clientSendLineIndex(lines, 0, "Notifying client HVXResponsePersisted(11)")];
  const std::string thread = clientSendLineThread(stored);
  ASSERT_FALSE(thread.empty()) << stored;
  EXPECT_EQ(clientSendLineThread(persisted), thread) << persisted;
  // The main thread's id is the process's.
  EXPECT_NE(thread.substr(0, thread.find(':')), thread.substr(thread.find(':') + 1)) << stored;
}

}  // namespace
