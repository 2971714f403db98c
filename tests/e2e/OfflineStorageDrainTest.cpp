// Messages that wait at the push server while halvixd is stopped: pushes sealed to the daemon's
// registered identity are injected for its token after a SIGTERM, and hvx-pushd stores them as
// it stores routed ones. Started again on the same root, the daemon publishes its topic, the
// server announces what waits, the daemon asks once with command 160, the server pushes them
// flagged as stored (the last flagged last), and the daemon collects the burst and replays it
// as one batch through its receive path to a listening `hvxctl listen`.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/Cryptone.h"
#include "platform/crypto/CryptoneMessages.h"
#include "platform/crypto/Hex.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/messaging/QJCoding.h"
#include "platform/strings/Base64Data.h"
#include "platform/strings/HexData.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/ClientEntitlements.h"
#include "tests/e2e/DirectoryRegistrations.h"
#include "tests/e2e/ProcessObservations.h"
#include "tests/e2e/SealedMessageSender.h"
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
using hvx::test::HalvixdDaemon;
using hvx::test::linesWith;

constexpr const char* kService = "com.vexlo.torvik";
constexpr const char* kUniqueID = "E2E-DRAIN";
constexpr const char* kLogin = "drained@example.com";
constexpr const char* kSenderURI = "mailto:early-sender@example.com";
constexpr int kStoredMessages = 3;

// The frames hvx-pushd logged after sequence `since`, and the last sequence so far.
Value::Array framesSince(const hvx::test::PushServerProcess& pushes, int64_t since) {
  return Value(pushes.admin().get("/admin/frames?since=" + std::to_string(since)).body)
      .get<Value::Array>("frames")
      .value_or(Value::Array());
}
int64_t lastFrame(const hvx::test::PushServerProcess& pushes) {
  return Value(pushes.admin().get("/admin/frames").body).get<int64_t>("last").value_or(0);
}

bool registered(hvx::e2e::ServiceClient& client) {
  client.drain();
  for (const Value::Array& status : client.named("account:registrationStatusInfoChanged:")) {
    if (status.size() == 2 && status[0].as<std::string>() == kUniqueID && status[1].get<int64_t>("Status") == 5) {
      return true;
    }
  }
  return false;
}

TEST(OfflineStorageDrain, PushesStoredWhileTheDaemonWasStoppedArriveAfterItsStartAsOneReplayedBatch) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  const auto account = directory.addAccount(kLogin, "secret-canary-67");
  ASSERT_TRUE(account);
  hvx::test::TemporaryDirectory scratch("hvx-e2e-drain");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path();
  hvx::e2e::grantClientEntitlements(root, {kService});
  ASSERT_TRUE(hvx::e2e::prepareStoredAccountRoot(root, directory, pushes, {kService, kUniqueID, kLogin}, *account));

  // The sender: a token at hvx-pushd and an identity of its own at the directory.
  const hvx::e2e::SealedMessageSender sender(directory, pushes, kService, kSenderURI);
  ASSERT_TRUE(sender.ready());

  // First run: the account registers, which puts the daemon's token and identity at the directory.
  auto daemon = std::make_unique<HalvixdDaemon>(root);
  ASSERT_TRUE(daemon->ready()) << daemon->process().output();
  {
    std::unique_ptr<hvx::e2e::ServiceClient> first = hvx::e2e::ServiceClient::listen("e2e.drain", kService);
    ASSERT_TRUE(first);
    for (int round = 0; round < 4 && !registered(*first); ++round) {
      daemon->process().waitUntil([&] { return registered(*first); });
    }
    ASSERT_TRUE(registered(*first)) << daemon->process().output();
  }
  const std::optional<hvx::e2e::DirectoryRegistration> registration =
      hvx::e2e::directoryRegistrationOf(directory, kService, account->profileID);
  ASSERT_TRUE(registration && !registration->pushToken.empty()) << Value(directory.registrations()).description();
  std::shared_ptr<CRNPublicIdentity> recipient = hvx::e2e::publicIdentityOf(registration->user);
  ASSERT_TRUE(recipient) << registration->user.description();
  ASSERT_EQ(daemon->stop(), 0) << daemon->process().output();
  daemon.reset();

  // While it is stopped, three sealed messages come for its token and wait at the server.
  for (int i = 1; i <= kStoredMessages; ++i) {
    const std::optional<ValueDictionary> sealed =
        sender.seal("stored message " + std::to_string(i), recipient, std::string("mailto:") + kLogin,
                    static_cast<uint8_t>(0x60 + i));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sender.push(registration->pushToken, *sealed));
  }
  ASSERT_EQ(pushes.storedMessages(registration->pushToken).size(), static_cast<size_t>(kStoredMessages));
  const int64_t framesBefore = lastFrame(pushes);

  // Started again on the same root; a listening hvxctl has the daemon publish its topic.
  daemon = std::make_unique<HalvixdDaemon>(root);
  ASSERT_TRUE(daemon->ready()) << daemon->process().output();
  hvx::test::ChildProcess listener({HVX_HVXCTL, "--root", root.string(), "listen", "--count",
                                    std::to_string(kStoredMessages), kService},
                                   hvx::test::ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(listener.started());
  EXPECT_FALSE(daemon->waitForLineWith("Storage timer fired").empty()) << daemon->process().output();
  EXPECT_TRUE(listener.waitUntil([&] { return linesWith(listener, "acknowledged ") >= kStoredMessages; }))
      << listener.output() << "\n" << daemon->process().output();
  EXPECT_EQ(listener.waitForExitCode(), 0) << listener.output();
  for (int i = 1; i <= kStoredMessages; ++i) {
    EXPECT_EQ(linesWith(listener, "stored message " + std::to_string(i)), 1u) << listener.output();
  }

  // The exchange with the server: one pending notice, one 160, the pushes flagged from storage
  // with the last one flagged last.
  int pendingNotices = 0;
  int storageRequests = 0;
  std::vector<int64_t> flags;
  for (const Value& entry : framesSince(pushes, framesBefore)) {
    const Value* frame = entry.find("frame");
    if (!frame || frame->get<std::string>("topic") != kService) continue;
    const std::optional<std::string> kind = frame->get<std::string>("kind");
    if (kind == "pending") ++pendingNotices;
    if (kind == "send" && frame->get<int64_t>("command") == 160) ++storageRequests;
    if (kind == "push") {
      const Value* message = frame->find("message");
      flags.push_back(message ? message->get<int64_t>("H").value_or(0) : 0);
    }
  }
  EXPECT_EQ(pendingNotices, 1);
  EXPECT_EQ(storageRequests, 1);
  EXPECT_EQ(flags, (std::vector<int64_t>{1, 1, 3}));
  EXPECT_TRUE(pushes.storedMessages(registration->pushToken).empty());

  // The daemon collected them and replayed them in one batch, after the last one, each with the
  // GUID of its stored copy. The replay's lines are written when its turn ends, which may come
  // after the listener has the messages.
  EXPECT_TRUE(daemon->process().waitUntil([&] {
    return daemon->countLinesWith("Processing message for stored guid") >= static_cast<size_t>(kStoredMessages);
  })) << daemon->process().output();
  EXPECT_EQ(daemon->countLinesWith("receivedOfflineMessagePendingForTopic: com.vexlo.torvik"), 1u);
  EXPECT_EQ(daemon->countLinesWith("Noting item from storage"), 2u);
  EXPECT_EQ(daemon->countLinesWith("Noting last item from storage"), 1u);
  EXPECT_EQ(daemon->countLinesWith("Storage timer fired"), 1u) << daemon->process().output();
  EXPECT_EQ(daemon->countLinesWith("_processStoredIncomingRemoteMessagesWithGUIDs: GUIDs count 3"), 1u);
  EXPECT_EQ(daemon->countLinesWith("Processing message for stored guid"), static_cast<size_t>(kStoredMessages));
}

}  // namespace
