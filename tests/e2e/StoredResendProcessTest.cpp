// A message a client was told is persisted (11) outlives a crash of halvixd: the daemon is
// SIGKILLed while the message's peer lookup is held at hvx-directoryd, so its send never
// completed. Started again on the same root, the daemon marks its stored messages unsent and
// resends the urgent ones; the resend reaches hvx-pushd for the peer's token, and a client of
// the service that consumes outgoing-message updates hears the message's one final update.
// Killed right after the account registered (before its registration was written), the daemon
// registers it again first, and the message waits for that instead of failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/HVXClientRouting.h"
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
constexpr const char* kUniqueID = "E2E-RESEND";
constexpr const char* kLogin = "resender@example.com";
constexpr const char* kPeer = "mailto:resend-peer@example.com";
constexpr const char* kStatusChanged = "account:registrationStatusInfoChanged:";
constexpr const char* kOutgoingUpdate =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";

// Whether the case waits for the registration records to be written before the kill. Killed
// within the half second after the registration, the daemon comes back with the account
// unregistered: the message then waits for the registration to end before it is resent.
struct KillCase {
  const char* name;
  bool registrationWritten;
};

class StoredResendProcess : public ::testing::TestWithParam<KillCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.start());
    ASSERT_TRUE(pushes_.start());
    const auto account = directory_.addAccount(kLogin, "secret-canary-67");
    ASSERT_TRUE(account);
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_.path();
    hvx::e2e::grantClientEntitlements(root_, {kService}, {.urgentPriority = true});
    ASSERT_TRUE(hvx::e2e::prepareStoredAccountRoot(root_, directory_, pushes_, {kService, kUniqueID, kLogin}, *account));
  }

  bool registered(ServiceClient& client) {
    client.drain();
    for (const Value::Array& status : client.named(kStatusChanged)) {
      if (status.size() == 2 && status[0].as<std::string>() == kUniqueID && status[1].get<int64_t>("Status") == 5) {
        return true;
      }
    }
    return false;
  }

  hvx::test::DirectoryServerProcess directory_{HVX_DIRECTORYD};
  hvx::test::PushServerProcess pushes_{HVX_PUSHD};
  hvx::test::TemporaryDirectory scratch_{"hvx-e2e-resend"};
  fs::path root_;
};

TEST_P(StoredResendProcess, AMessageLeftUnsentByAKillIsResentAfterTheRestartAndItsFinalUpdateHeard) {
  auto daemon = std::make_unique<HalvixdDaemon>(root_);
  ASSERT_TRUE(daemon->ready()) << daemon->process().output();
  std::unique_ptr<ServiceClient> first = ServiceClient::listen("e2e.resend.first", kService);
  ASSERT_TRUE(first);
  for (int round = 0; round < 4 && !registered(*first); ++round) {
    daemon->process().waitUntil([&] { return registered(*first); });
  }
  ASSERT_TRUE(registered(*first)) << daemon->process().output();
  if (GetParam().registrationWritten) {
    ASSERT_TRUE(hvx::e2e::waitForRegisteredRecordWrite(*daemon, kUniqueID)) << daemon->process().output();
  }
  const std::optional<hvx::Data> peerToken = hvx::e2e::addMessagingPeer(directory_, pushes_, kService, kPeer);
  ASSERT_TRUE(peerToken);

  // Every peer lookup is held at the directory: this send cannot finish before the kill, nor
  // the resend before the listening client below is there.
  ASSERT_TRUE(directory_.setFault({{"key", "id-query"}, {"hold", true}}));
  hvx::test::ChildProcess ctl({HVX_HVXCTL, "--root", root_.string(), "send", std::string("account=") + kUniqueID,
                               std::string("service=") + kService, std::string("to=") + kPeer,
                               "text=sent before the crash", "priority=300", "wait=20"},
                              hvx::test::ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(ctl.started());
  ASSERT_TRUE(ctl.waitForLine("update 11 more")) << ctl.output() << "\n" << daemon->process().output();
  std::string identifier;
  for (const std::string& line : ctl.lines()) {
    if (line.rfind("identifier ", 0) == 0) identifier = line.substr(11);
  }
  ASSERT_FALSE(identifier.empty()) << ctl.output();

  daemon->kill();
  first.reset();
  ctl.waitForExit();
  // The dead daemon's lookup is answered into the void; the hold stays for the next one.
  directory_.releaseHeld();
  const std::string afterKill = hvx::e2e::storedOutgoingMessages(root_, "guid, is_sent");
  // Still marked as being sent: only the start-up's marking makes the resend read it again.
  EXPECT_NE(afterKill.find(identifier + " 1"), std::string::npos) << afterKill;
  EXPECT_TRUE(pushes_.storedMessages(*peerToken).empty());

  daemon = std::make_unique<HalvixdDaemon>(root_);
  ASSERT_TRUE(daemon->ready()) << daemon->process().output();
  // The start-up steps: everything stored marked unsent, then the stored urgent messages resent
  // (the resend reads unsent messages only), at once or once the account is registered again.
  EXPECT_FALSE(daemon->waitForLineWith("Processing stored 1 outgoing urgent priority messages").empty())
      << daemon->process().output();
  std::unique_ptr<ServiceClient> updates =
      ServiceClient::listen("e2e.resend.updates", kService, kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates);
  ASSERT_TRUE(updates);
  const std::string capability = "caps " + std::to_string(kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates);
  ASSERT_TRUE(daemon->process().waitUntil([&] {
    return std::any_of(daemon->process().lines().begin(), daemon->process().lines().end(), [&](const std::string& line) {
      return line.find("Allowing listener services") != std::string::npos && line.find(capability) != std::string::npos;
    });
  })) << daemon->process().output();
  EXPECT_NE(hvx::e2e::storedOutgoingMessages(root_).find(identifier), std::string::npos) << daemon->process().output();

  ASSERT_TRUE(directory_.clearFaults());
  directory_.releaseHeld();
  const auto finalUpdate = [&]() -> std::optional<Value::Array> {
    updates->drain();
    for (const Value::Array& update : updates->named(kOutgoingUpdate)) {
      if (!update.empty() && update[0].as<std::string>() == identifier) return update;
    }
    return std::nullopt;
  };
  for (int round = 0; round < 4 && !finalUpdate(); ++round) {
    daemon->process().waitUntil([&] { return finalUpdate().has_value(); });
  }
  const std::optional<Value::Array> update = finalUpdate();
  ASSERT_TRUE(update) << daemon->process().output();
  ASSERT_EQ(update->size(), 7u) << Value(*update).description();
  EXPECT_EQ((*update)[3].as<int64_t>(), 0) << Value(*update).description();
  EXPECT_EQ((*update)[5].as<bool>(), true);
  EXPECT_EQ(updates->named(kOutgoingUpdate).size(), 1u);

  // The resent message carries its (sealed) payload, as the one sent before the crash would have.
  const Value::Array atServer = pushes_.storedMessages(*peerToken);
  ASSERT_EQ(atServer.size(), 1u) << Value(pushes_.storedMessages()).description();
  const Value* sealed = atServer[0].find("message");
  sealed = sealed ? sealed->find("P") : nullptr;
  EXPECT_TRUE(sealed && sealed->dataValue() && !sealed->dataValue()->empty()) << atServer[0].description();
  // Sent: the stored copy is gone.
  bool gone = false;
  for (int round = 0; round < 20 && !gone; ++round) {
    gone = hvx::e2e::storedOutgoingMessages(root_).find(identifier) == std::string::npos;
    if (!gone) {
      daemon->process().waitUntil(
          [&] { return hvx::e2e::storedOutgoingMessages(root_).find(identifier) == std::string::npos; });
    }
  }
  EXPECT_TRUE(gone) << hvx::e2e::storedOutgoingMessages(root_) << "\n" << daemon->process().output();
}

INSTANTIATE_TEST_SUITE_P(Kills, StoredResendProcess,
                         ::testing::Values(KillCase{"AfterTheRegistrationWasWritten", true},
                                           KillCase{"RightAfterTheRegistration", false}),
                         [](const ::testing::TestParamInfo<KillCase>& param) { return param.param.name; });

}  // namespace
