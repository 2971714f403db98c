// A message from another person reaches a client of a real halvixd: the daemon registers a
// stored account at a started hvx-directoryd, a sender device with an identity of the test's
// own stands at the directory, and a push sealed to the daemon's registered identity and signed
// by the sender's is injected through hvx-pushd's admin. `hvxctl listen` prints the message
// event and acknowledges it, after which the daemon holds no stored copy of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include "tests/e2e/StoredMessageRows.h"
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
constexpr const char* kUniqueID = "E2E-INCOMING";
constexpr const char* kLogin = "receiver@example.com";
constexpr const char* kSenderURI = "mailto:sender@example.com";

// True once the root's message databases hold no incoming message.
bool noStoredIncoming(const fs::path& root) {
  const std::optional<std::vector<std::string>> guids = hvx::e2e::storedIncomingGUIDs(root);
  return guids && guids->empty();
}

TEST(IncomingMessage, ASealedPushReachesHvxctlListenAndItsStoredCopyGoesWithTheAcknowledgement) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  const auto account = directory.addAccount(kLogin, "secret-canary-66");
  ASSERT_TRUE(account);

  hvx::test::TemporaryDirectory scratch("hvx-e2e-incoming");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path();
  hvx::e2e::grantClientEntitlements(root, {kService});
  ASSERT_TRUE(hvx::e2e::prepareStoredAccountRoot(root, directory, pushes, {kService, kUniqueID, kLogin}, *account));

  // The sender: a token at hvx-pushd and an identity of its own at the directory.
  const hvx::e2e::SealedMessageSender sender(directory, pushes, kService, kSenderURI);
  ASSERT_TRUE(sender.ready());

  HalvixdDaemon daemon(root);
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  // The account registers once a client listens; then the daemon's identity is at the directory.
  std::unique_ptr<hvx::e2e::ServiceClient> first = hvx::e2e::ServiceClient::listen("e2e.incoming", kService);
  ASSERT_TRUE(first);
  const auto registered = [&] {
    first->drain();
    for (const Value::Array& status : first->named("account:registrationStatusInfoChanged:")) {
      if (status.size() == 2 && status[1].get<int64_t>("Status") == 5) return true;
    }
    return false;
  };
  for (int round = 0; round < 8 && !registered(); ++round) daemon.process().waitUntil(registered);
  ASSERT_TRUE(registered()) << daemon.process().output();
  const std::optional<hvx::e2e::DirectoryRegistration> registration =
      hvx::e2e::directoryRegistrationOf(directory, kService, account->profileID);
  std::shared_ptr<CRNPublicIdentity> recipient =
      registration ? hvx::e2e::publicIdentityOf(registration->user) : nullptr;
  ASSERT_TRUE(recipient) << Value(directory.registrations()).description();
  // A client that sets up now finds the account registered: the service's topic is pushed.
  hvx::test::ChildProcess listener(
      {HVX_HVXCTL, "--root", root.string(), "listen", "--count", "1", kService},
      hvx::test::ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(listener.started());
  ASSERT_TRUE(listener.waitUntil([&] { return hvx::test::linesWith(listener, "listening on") > 0; }))
      << listener.output();
  EXPECT_FALSE(daemon.waitForLineWith(std::string("topics: (") + kService + ")").empty()) << daemon.process().output();
  const std::optional<hvx::Data> token = hvx::test::connectedPushToken(pushes);
  ASSERT_TRUE(token) << Value(pushes.devices()).description();

  const std::optional<ValueDictionary> sealed =
      sender.seal("hello from the test", recipient, std::string("mailto:") + kLogin, 0x66);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sender.push(*token, *sealed));

  // Stored first: the receipt names the storage GUID of the copy.
  EXPECT_FALSE(daemon.waitForLineWith("Broadcasting the receipt of message 66666666-6666-6666-6666-666666666666").empty())
      << daemon.process().output();
  EXPECT_FALSE(daemon.waitForLineWith("Broadcasting for received message with guid").empty()) << daemon.process().output();
  EXPECT_TRUE(listener.waitUntil([&] { return hvx::test::linesWith(listener, "acknowledged ") > 0; }))
      << listener.output() << "\n" << daemon.process().output();
  EXPECT_EQ(listener.waitForExitCode(), 0) << listener.output();
  const std::string output = listener.output();
  EXPECT_NE(output.find("messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("hello from the test"), std::string::npos) << output;
  // The acknowledgement deleted the stored copy (the daemon had one: the event named its GUID).
  bool gone = false;
  for (int round = 0; round < 20 && !gone; ++round) {
    gone = noStoredIncoming(root);
    if (!gone) daemon.process().waitUntil([&] { return noStoredIncoming(root); });
  }
  EXPECT_TRUE(gone) << daemon.process().output();
}

}  // namespace
