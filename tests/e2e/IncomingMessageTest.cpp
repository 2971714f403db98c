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
#include "tests/e2e/ServiceClient.h"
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

// The registration and messaging entitlements for the service, for this program and hvxctl.
void grantEntitlements(const fs::path& root) {
  fs::create_directories(root / "conf");
  std::ofstream file(root / "conf" / "entitlements.plist");
  file << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  for (const std::string& program : {fs::canonical("/proc/self/exe").string(), fs::canonical(HVX_HVXCTL).string()}) {
    file << "<key>" << program << "</key><dict><key>*</key><dict>"
         << "<key>com.vexlo.private.hvx.registration</key><array><string>" << kService << "</string></array>"
         << "<key>com.vexlo.private.hvx.messaging</key><array><string>" << kService << "</string></array>"
         << "</dict></dict>";
  }
  file << "</dict></plist>";
  file.close();
  ::chmod((root / "conf" / "entitlements.plist").c_str(), 0644);
}

// The daemon's public message-protection identity as it registered it at the directory.
std::shared_ptr<CRNPublicIdentity> registeredIdentity(const hvx::test::DirectoryServerProcess& directory,
                                                      const std::string& userID) {
  for (const Value& registration : directory.registrations()) {
    for (const Value& service : registration.get<Value::Array>("services").value_or(Value::Array())) {
      if (service.get<std::string>("service") != kService) continue;
      for (const Value& user : service.get<Value::Array>("users").value_or(Value::Array())) {
        if (user.get<std::string>("user-id") != userID) continue;
        const Value* key = user.find("client-data");
        key = key ? key->find("public-message-identity-key") : nullptr;
        if (!key) continue;
        std::optional<hvx::Data> bytes;
        if (const hvx::Data* data = key->dataValue()) bytes = *data;
        if (const std::string* text = key->stringValue()) {
          bytes = PXDataFromHexString(*text);
          if (!bytes) bytes = hvx::_PXDataFromBase64String(*text);
        }
        if (bytes) return CRNPublicIdentityCreateFromData(*bytes, nullptr);
      }
    }
  }
  return nullptr;
}

// The token the push server gave the daemon (its one connected device).
std::optional<hvx::Data> daemonPushToken(const hvx::test::PushServerProcess& pushes) {
  for (const Value& device : pushes.devices()) {
    if (device.get<bool>("connected") != true) continue;
    if (auto hex = device.get<std::string>("token")) return PXDataFromHexString(*hex);
  }
  return std::nullopt;
}

bool printed(const hvx::test::ChildProcess& process, const std::string& text) {
  for (const std::string& line : process.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The incoming rows of every message database of the root, counted by the sqlite3 program; -1
// when it cannot be asked.
int64_t storedIncomingMessages(const fs::path& root) {
  int64_t total = 0;
  for (const char* file : {"hvx.db", "hvx-ClassA.db", "hvx-ClassC.db"}) {
    const fs::path database = root / "Library" / "Halvix" / file;
    if (!fs::exists(database)) continue;
    const std::string command = "sqlite3 '" + database.string() + "' 'SELECT COUNT(*) FROM incoming_message'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    if (::pclose(pipe) != 0 || !read) return -1;
    total += std::stoll(line);
  }
  return total;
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
  ASSERT_TRUE(directory.writeRootConfiguration(root));
  ASSERT_TRUE(pushes.writeRootConfiguration(root));
  grantEntitlements(root);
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
  std::shared_ptr<CRNPublicIdentity> recipient = registeredIdentity(directory, account->profileID);
  ASSERT_TRUE(recipient) << Value(directory.registrations()).description();
  // A client that sets up now finds the account registered: the service's topic is pushed.
  hvx::test::ChildProcess listener(
      {HVX_HVXCTL, "--root", root.string(), "listen", "--count", "1", kService},
      hvx::test::ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(listener.started());
  ASSERT_TRUE(listener.waitUntil([&] { return printed(listener, "listening on"); })) << listener.output();
  EXPECT_FALSE(daemon.waitForLineWith(std::string("topics: (") + kService + ")").empty()) << daemon.process().output();
  const std::optional<hvx::Data> token = daemonPushToken(pushes);
  ASSERT_TRUE(token) << Value(pushes.devices()).description();

  const std::optional<hvx::Data> plaintext = QJEncodeDictionary({{"text", Value("hello from the test")}});
  ASSERT_TRUE(plaintext);
  std::vector<uint8_t> sealed;
  ASSERT_TRUE(CRNSignAndProtectMessage(*plaintext, sender, recipient, sealed, nullptr));
  ASSERT_TRUE(pushes.inject(*token, kService,
                            {{"c", int64_t{227}},
                             {"U", Value(hvx::Data(16, 0x66))},
                             {"sP", Value(kSenderURI)},
                             {"tP", Value(std::string("mailto:") + kLogin)},
                             {"t", Value(*senderToken)},
                             {"E", Value("pair")},
                             {"P", Value(hvx::Data(sealed))}}));

  // Stored first: the receipt names the storage GUID of the copy.
  EXPECT_FALSE(daemon.waitForLineWith("Broadcasting the receipt of message 66666666-6666-6666-6666-666666666666").empty())
      << daemon.process().output();
  EXPECT_FALSE(daemon.waitForLineWith("Broadcasting for received message with guid").empty()) << daemon.process().output();
  EXPECT_TRUE(listener.waitUntil([&] { return printed(listener, "acknowledged "); }))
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
    gone = storedIncomingMessages(root) == 0;
    if (!gone) daemon.process().waitUntil([&] { return storedIncomingMessages(root) == 0; });
  }
  EXPECT_TRUE(gone) << daemon.process().output();
}

}  // namespace
