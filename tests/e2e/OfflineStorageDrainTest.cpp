// Messages that wait at the push server while the daemon is away from it: hvx-pushd announces
// them once the daemon listens on the topic again, the daemon asks once with command 160, the
// server pushes them flagged as stored (the last one flagged last), and the daemon stores them
// while it collects the burst and then replays them as one batch through its receive path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto/Cryptone.h"
#include "platform/crypto/CryptoneMessages.h"
#include "platform/crypto/Hex.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/messaging/QJCoding.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/MessagingRoot.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/StoredAccountRoot.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::ValueDictionary;
using hvx::test::HalvixdDaemon;

constexpr const char* kService = "com.vexlo.torvik";
constexpr const char* kUniqueID = "E2E-DRAIN";
constexpr const char* kLogin = "drained@example.com";
constexpr const char* kSenderURI = "mailto:early-sender@example.com";
constexpr int kStoredMessages = 3;

// The frames hvx-pushd logged after sequence `since`.
Value::Array framesSince(const hvx::test::PushServerProcess& pushes, int64_t since) {
  hvx::tools::AdminClient::Reply reply = pushes.admin().get("/admin/frames?since=" + std::to_string(since));
  return Value(reply.body).get<Value::Array>("frames").value_or(Value::Array());
}
int64_t lastFrame(const hvx::test::PushServerProcess& pushes) {
  return Value(pushes.admin().get("/admin/frames").body).get<int64_t>("last").value_or(0);
}

hvx::test::ChildProcess listen(const fs::path& root, std::optional<int> count) {
  std::vector<std::string> arguments{HVX_HVXCTL, "--root", root.string(), "listen"};
  if (count) arguments.insert(arguments.end(), {"--count", std::to_string(*count)});
  arguments.push_back(kService);
  return hvx::test::ChildProcess(std::move(arguments), hvx::test::ChildProcess::Options{.readErrors = true});
}

// The listener has heard that the account is registered (status 5).
bool registered(const hvx::test::ChildProcess& listener) {
  for (const std::string& line : listener.lines()) {
    if (line.find("registrationStatusInfoChanged:") != std::string::npos &&
        line.find("\"Status\": 5") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(OfflineStorageDrain, PushesStoredWhileTheDaemonWasAwayAreFetchedOnceAndReplayedAsOneBatch) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  const auto account = directory.addAccount(kLogin, "secret-canary-67");
  ASSERT_TRUE(account);

  hvx::test::TemporaryDirectory scratch("hvx-e2e-drain");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path();
  ASSERT_TRUE(directory.writeRootConfiguration(root));
  ASSERT_TRUE(pushes.writeRootConfiguration(root));
  hvx::test::grantMessagingEntitlements(root, kService, HVX_HVXCTL);
  std::ofstream(root / "conf" / "account-service.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>reachable</key><false/></dict></plist>";
  hvx::test::writeStoredAccount(root, {kService, kUniqueID, kLogin}, account->profileID);
  ASSERT_TRUE(hvx::test::storeAccountToken(root, kLogin, *account));

  // The sender: a token at hvx-pushd and an identity of its own at the directory.
  const std::optional<hvx::Data> senderToken = pushes.registerToken();
  ASSERT_TRUE(senderToken);
  std::shared_ptr<CRNFullIdentity> sender = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  ASSERT_TRUE(sender);
  std::vector<uint8_t> senderPublic;
  ASSERT_TRUE(CRNPIAppendSerialization(CRNPublicIdentityCopyFromPrivate(sender, nullptr), senderPublic, nullptr));
  ASSERT_TRUE(directory.addDevice(
      {{"push-token", Value(hvx::crypto::hexString(*senderToken))},
       {"user-id", Value(std::string("D:") + kSenderURI)},
       {"service", Value(kService)},
       {"uris", Value(Value::Array{Value(kSenderURI)})},
       {"client-data", Value(ValueDictionary{{"public-message-identity-key", Value(hvx::Data(senderPublic))},
                                             {std::string(HVXRegistrationPropertyPublicMessageIdentityVersion),
                                              Value(int64_t{2})}})}}));

  HalvixdDaemon daemon(root);
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  // The account registers once a client listens; a client that sets up after that has the
  // daemon publish the topic. The first client stays, so that the daemon's push commands keep
  // the service's.
  hvx::test::ChildProcess first = listen(root, std::nullopt);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.waitUntil([&] { return registered(first); })) << first.output();
  std::shared_ptr<CRNPublicIdentity> recipient = hvx::test::registeredMessageIdentity(directory, kService);
  ASSERT_TRUE(recipient) << Value(directory.registrations()).description();
  const std::optional<hvx::Data> token = hvx::test::connectedPushToken(pushes);
  ASSERT_TRUE(token) << Value(pushes.devices()).description();
  hvx::test::ChildProcess listener = listen(root, kStoredMessages);
  ASSERT_TRUE(listener.started());
  ASSERT_TRUE(listener.waitUntil([&] { return hvx::test::linesWith(listener, "listening on") > 0; }))
      << listener.output();
  EXPECT_FALSE(daemon.waitForLineWith(std::string("topics: (") + kService + ")").empty())
      << daemon.process().output();

  // The daemon is kept away from the server while three sealed messages wait there for it.
  ASSERT_TRUE(pushes.setFaults(*token, {{"refuseConnect", true}}));
  ASSERT_TRUE(pushes.disconnect(*token));
  for (int i = 1; i <= kStoredMessages; ++i) {
    const std::optional<hvx::Data> plaintext =
        QJEncodeDictionary({{"text", Value("stored message " + std::to_string(i))}});
    ASSERT_TRUE(plaintext);
    std::vector<uint8_t> sealed;
    ASSERT_TRUE(CRNSignAndProtectMessage(*plaintext, sender, recipient, sealed, nullptr));
    ASSERT_TRUE(pushes.inject(*token, kService,
                              {{"c", int64_t{227}},
                               {"U", Value(hvx::Data(16, static_cast<uint8_t>(0x60 + i)))},
                               {"sP", Value(kSenderURI)},
                               {"tP", Value(std::string("mailto:") + kLogin)},
                               {"t", Value(*senderToken)},
                               {"E", Value("pair")},
                               {"P", Value(hvx::Data(sealed))}}));
  }
  ASSERT_EQ(pushes.storedMessages(*token).size(), static_cast<size_t>(kStoredMessages));
  const int64_t framesBefore = lastFrame(pushes);
  // Let back in, it publishes its topic again and the server tells it what waits.
  ASSERT_TRUE(pushes.setFaults(*token, {}));
  EXPECT_FALSE(daemon.waitForLineWith("Storage timer fired").empty()) << daemon.process().output();
  // The batch re-enters the receive path, each message with the GUID of its stored copy.
  EXPECT_TRUE(daemon.process().waitUntil(
      [&] { return hvx::test::linesWith(daemon.process(), "Processing message for stored guid") >= kStoredMessages; }))
      << daemon.process().output();

  // The exchange with the server: one pending notice, one 160, the pushes flagged from storage
  // with the last flagged last.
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

  // The daemon collected them and replayed them in one batch, after the last one.
  EXPECT_EQ(hvx::test::linesWith(daemon.process(), "receivedOfflineMessagePendingForTopic: com.vexlo.torvik"), 1u);
  EXPECT_EQ(hvx::test::linesWith(daemon.process(), "Noting item from storage"), 2u);
  EXPECT_EQ(hvx::test::linesWith(daemon.process(), "Noting last item from storage"), 1u);
  EXPECT_EQ(hvx::test::linesWith(daemon.process(), "Storage timer fired"), 1u) << daemon.process().output();
  EXPECT_EQ(hvx::test::linesWith(daemon.process(), "We recived a last from storage from the server for topic"), 1u);
  EXPECT_TRUE(pushes.storedMessages(*token).empty());
}

}  // namespace
