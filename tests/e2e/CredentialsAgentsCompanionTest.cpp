// The credentials agents of two paired companions, each started on demand by a service launcher
// in its device's namespace: A's local client asks A's agent for what only B holds, and B's agent
// answers from B's stores. No agent runs before the first request; a password travels between
// the agents but shows in no log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/foundation/HVXRemoteCredentialAgentClient.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/services/BuiltInServiceDictionaries.h"
#include "tests/e2e/CompanionHarness.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LaunchdRoot.h"
#include "tests/support/StoredAccountRoot.h"

namespace {

namespace fs = std::filesystem;
using hvx::e2e::CompanionHarness;

constexpr const char* kCredentialsCompanionService = "com.vexlo.private.ferrix.hvxcredentials";
constexpr const char* kCredentialsCompanionUser = "someone@example.com";
constexpr const char* kCredentialsCompanionPassword = "b-only-secret-7f3a";
constexpr const char* kCredentialsCompanionMessaging = "com.vexlo.torvik";

CompanionHarness::Options credentialsCompanionOptions() {
  CompanionHarness::Options options;
  // The built-in definition; over the classic link it needs the traffic class the pairing client
  // allows there, as the harness's own service does.
  hvx::ValueDictionary service = *hvx::builtInServiceDictionary(kCredentialsCompanionService);
  service.set("AllowedTrafficClasses", hvx::Value(hvx::Value::Array{hvx::Value(hvx::e2e::kCompanionTrafficClass)}));
  options.extraServices = {service};
  options.extraClientEntitlements = {"com.vexlo.private.hvx.remote-credentials"};
  // The agent may use its own service and the messaging service, whose accounts it answers with.
  const std::string services = std::string("<array><string>") + kCredentialsCompanionService + "</string><string>" +
                               kCredentialsCompanionMessaging + "</string></array>";
  options.extraPrograms = {
      {fs::canonical(HVX_HALVIXD).string(), "<key>com.vexlo.private.hvx.remote-credentials</key><true/>"},
      {fs::canonical(HVX_CREDENTIALS_AGENT).string(),
       "<key>com.vexlo.private.hvx.registration</key>" + services + "<key>com.vexlo.private.hvx.messaging</key>" + services +
           "<key>com.vexlo.private.hvx.urgent-priority-messaging</key>" + services +
           "<key>com.vexlo.private.hvx.local-pairing-api</key><true/>"
           "<key>com.vexlo.private.hvx.encryption-keys</key><true/>"
           "<key>com.vexlo.private.hvx.id-query-cache</key><true/>"
           "<key>com.vexlo.private.hvx.account-sync</key><true/>"}};
  return options;
}

// The unique IDs of the accounts of `type` a daemon root stores for `service`.
std::vector<std::string> credentialsCompanionStoredAccounts(const fs::path& root, const std::string& service, int64_t type) {
  std::ifstream in(root / "prefs" / ("com.vexlo.hvx.service." + service + ".plist"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const hvx::PlistDictionaryResult decoded = hvx::decodePlistDictionary(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 1 << 20);
  std::vector<std::string> ids;
  const hvx::Value* accounts = decoded ? decoded.dictionary->find("Accounts") : nullptr;
  if (!accounts || !accounts->dictionaryValue()) return ids;
  for (const auto& [uniqueID, account] : *accounts->dictionaryValue()) {
    if (account.get<int64_t>("AccountType") == type) ids.push_back(uniqueID);
  }
  return ids;
}

// A service launcher in the device's namespace, serving its credentials agent's port.
class CredentialsCompanionLauncher {
 public:
  explicit CredentialsCompanionLauncher(const CompanionHarness::Device& device) : root_(device.root) {
    hvx::test::writeLaunchdServices(device.root, {{kHVXRemoteCredentialDaemonAuthGrantPortName, HVX_CREDENTIALS_AGENT}});
    process_ = std::make_unique<hvx::test::ChildProcess>(
        device.space->commandInside({HVX_LAUNCHD, "--root", device.root.string()}),
        hvx::test::ChildProcess::Options{.readErrors = true});
    ready_ = process_->started() && process_->waitForLine("ready");
  }
  ~CredentialsCompanionLauncher() {
    if (!process_) return;
    process_->deliver(SIGTERM);
    process_->waitForExitCode();
  }

  bool ready() const { return ready_; }
  hvx::test::ChildProcess& process() { return *process_; }
  // Why the last request got no reply.
  const std::string& lastError() const { return lastError_; }
  // Everything the launcher and its agents printed by now.
  std::vector<std::string> lines() const {
    process_->waitUntil([] { return true; });
    return process_->lines();
  }
  std::string output() const {
    std::string text;
    for (const std::string& line : lines()) text += line + "\n";
    return text;
  }
  // Agents the launcher started so far.
  size_t starts() const { return hvx::test::launchdStartCount(lines()); }
  bool logged(const std::string& text) const {
    for (const std::string& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // One local request to the agent: the reply's body, or none.
  std::optional<hvx::ValueDictionary> ask(const hvx::ValueDictionary& request, double seconds = 60) const {
    platform::RootDirectory::setCurrent(root_);
    std::string error;
    std::unique_ptr<hvx::client::BlockingServiceConnection> client =
        hvx::client::BlockingServiceConnection::connect(kHVXRemoteCredentialDaemonAuthGrantPortName, &error);
    if (!client) {
      lastError_ = "cannot connect: " + error;
      return std::nullopt;
    }
    platform::IpcReply reply = client->sendWithReply(platform::IpcMessage(request), seconds);
    if (!reply.message) {
      lastError_ = "no reply: " + reply.error;
      return std::nullopt;
    }
    return reply.message->body();
  }

 private:
  fs::path root_;
  mutable std::string lastError_;
  std::unique_ptr<hvx::test::ChildProcess> process_;
  bool ready_ = false;
};

class CredentialsAgentsCompanionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness_.start()) << harness_.error() << "\n" << harness_.logs();
    // B's password manager holds the password; A's does not.
    ASSERT_TRUE(hvx::test::withRootCredentialStore(harness_.b().root, [] {
      PXPasswordManager passwords(5);
      ASSERT_TRUE(passwords
                      .blockingSetPassword(std::nullopt, kCredentialsCompanionUser, "Qalmo",
                                           hvx::SensitiveString(kCredentialsCompanionPassword))
                      .success);
    }));
    launcherA_ = std::make_unique<CredentialsCompanionLauncher>(harness_.a());
    launcherB_ = std::make_unique<CredentialsCompanionLauncher>(harness_.b());
    ASSERT_TRUE(launcherA_->ready() && launcherB_->ready()) << launcherA_->process().output() << launcherB_->process().output();
  }
  void TearDown() override {
    launcherA_.reset();
    launcherB_.reset();
  }
  // The device gets a stored, enabled messaging account and the messaging service, then starts again.
  void giveMessagingAccount(CompanionHarness::Device& device, const std::string& uniqueID) {
    hvx::test::writeStoredAccount(device.root, {kCredentialsCompanionMessaging, uniqueID, kCredentialsCompanionUser}, "P-" + uniqueID);
    const hvx::PlistEncodeResult messaging =
        hvx::XmlPlistWriter::encode(hvx::Value(*hvx::builtInServiceDictionary(kCredentialsCompanionMessaging)));
    ASSERT_TRUE(messaging);
    std::ofstream(device.root / "conf" / "services" / "messaging.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(messaging.bytes->data()), static_cast<std::streamsize>(messaging.bytes->size()));
    ASSERT_TRUE(harness_.restart(device)) << harness_.error() << "\n" << harness_.logs();
  }
  // The event a device's daemon answers `selector` with: its first argument, or none.
  std::optional<hvx::Value> daemonAnswer(CompanionHarness::Device& device, const std::string& selector,
                                         const std::string& event) {
    if (!device.client || !device.client->call(selector, {})) return std::nullopt;
    std::optional<hvx::Value> answer;
    harness_.waitFor(device, [&] {
      const std::vector<hvx::Value::Array> answers = device.client->named(event);
      if (!answers.empty() && !answers.back().empty()) answer = answers.back().front();
      return answer.has_value();
    });
    return answer;
  }
  // The pid of the last agent B's launcher started; 0 for none.
  pid_t agentPidOf(const CredentialsCompanionLauncher& launcher) const {
    return hvx::test::launchdLastStartedPid(launcher.lines(), kHVXRemoteCredentialDaemonAuthGrantPortName);
  }
  std::string agentLogs() const {
    return "--- A's launcher and agents ---\n" + launcherA_->output() + "--- B's launcher and agents ---\n" +
           launcherB_->output() + harness_.logs(20);
  }

  CompanionHarness harness_{credentialsCompanionOptions()};
  std::unique_ptr<CredentialsCompanionLauncher> launcherA_;
  std::unique_ptr<CredentialsCompanionLauncher> launcherB_;
};

}  // namespace

TEST_F(CredentialsAgentsCompanionTest, APasswordOnlyBHoldsReachesAsLocalClientThroughBothAgents) {
  EXPECT_EQ(launcherA_->starts() + launcherB_->starts(), 0u) << "no agent runs before the first request";
  std::optional<hvx::ValueDictionary> reply = launcherA_->ask(
      {{"command", hvx::Value(int64_t{1})}, {"username", hvx::Value(kCredentialsCompanionUser)}, {"service", hvx::Value("Qalmo")}});
  ASSERT_TRUE(reply) << launcherA_->lastError() << "\n" << agentLogs();
  const hvx::Value body(*reply);
  ASSERT_TRUE(body.find("passwordOrToken")) << body.description() << "\n" << agentLogs();
  EXPECT_EQ(*body.find("passwordOrToken")->stringValue(), kCredentialsCompanionPassword);
  EXPECT_EQ(launcherA_->starts(), 1u);
  EXPECT_EQ(launcherB_->starts(), 1u);
  EXPECT_FALSE(harness_.a().logged(kCredentialsCompanionPassword));
  EXPECT_FALSE(harness_.b().logged(kCredentialsCompanionPassword));
  EXPECT_FALSE(launcherA_->logged(kCredentialsCompanionPassword));
  EXPECT_FALSE(launcherB_->logged(kCredentialsCompanionPassword));
}

TEST_F(CredentialsAgentsCompanionTest, BAnswersItsAccountsIDStatusesDeviceInfoAndAccountSyncAndARestartedAgentServes) {
  // B holds a messaging account; its agent opens the services it is asked about only when asked,
  // after its connection to B's daemon was set up for its own service.
  ASSERT_NO_FATAL_FAILURE(giveMessagingAccount(harness_.b(), "B-MESSAGING-ACCOUNT"));
  const auto expectMessagingAccount = [](const hvx::Value* infos, const std::string& where) {
    ASSERT_TRUE(infos && infos->arrayValue() && infos->arrayValue()->size() == 1) << where;
    const hvx::Value& info = infos->arrayValue()->front();
    EXPECT_EQ(info.get<std::string>("UniqueID"), "B-MESSAGING-ACCOUNT") << where;
    EXPECT_EQ(info.get<std::string>("ServiceName"), kCredentialsCompanionMessaging) << where;
    EXPECT_EQ(info.get<std::string>("LoginAs"), kCredentialsCompanionUser) << where;
    EXPECT_EQ(info.get<int64_t>("AccountType"), 1) << where;
  };

  // 9: B's messaging account.
  std::optional<hvx::ValueDictionary> messaging = launcherA_->ask({{"command", hvx::Value(int64_t{9})}});
  ASSERT_TRUE(messaging) << launcherA_->lastError() << "\n" << agentLogs();
  expectMessagingAccount(hvx::Value(*messaging).find("qalmo-account-info"), hvx::Value(*messaging).description());

  // 17: the accounts of each service asked for: the agent's own service (a second service object
  // of it, opened now) has B's Local account, the messaging service B's account, and a service the
  // agent may not use none.
  std::optional<hvx::ValueDictionary> byService = launcherA_->ask(
      {{"command", hvx::Value(int64_t{17})},
       {"serviceTypes", hvx::Value(hvx::Value::Array{hvx::Value(kCredentialsCompanionService),
                                                     hvx::Value(kCredentialsCompanionMessaging), hvx::Value("com.vexlo.qvt")})}});
  ASSERT_TRUE(byService) << launcherA_->lastError() << "\n" << agentLogs();
  const hvx::Value byServiceReply(*byService);
  const hvx::Value* map = byServiceReply.find("accountMap");
  ASSERT_TRUE(map && map->dictionaryValue()) << byServiceReply.description();
  const hvx::Value* own = map->find(kCredentialsCompanionService);
  ASSERT_TRUE(own && own->arrayValue() && own->arrayValue()->size() == 1) << map->description();
  EXPECT_EQ(own->arrayValue()->front().get<std::string>("ServiceName"), kCredentialsCompanionService) << map->description();
  EXPECT_EQ(own->arrayValue()->front().get<int64_t>("AccountType"), 2) << map->description();
  const std::optional<std::string> localID = own->arrayValue()->front().get<std::string>("UniqueID");
  EXPECT_EQ(credentialsCompanionStoredAccounts(harness_.b().root, kCredentialsCompanionService, 2),
            std::vector<std::string>{localID.value_or("")})
      << "B's stored Local account; " << map->description();
  expectMessagingAccount(map->find(kCredentialsCompanionMessaging), map->description());
  ASSERT_TRUE(map->find("com.vexlo.qvt") && map->find("com.vexlo.qvt")->arrayValue()) << map->description();
  EXPECT_EQ(map->find("com.vexlo.qvt")->arrayValue()->size(), 0u) << map->description();

  // 13: B runs the query.
  std::optional<hvx::ValueDictionary> statuses = launcherA_->ask(
      {{"command", hvx::Value(int64_t{13})},
       {"IDs", hvx::Value(hvx::Value::Array{hvx::Value("mailto:nobody@example.com")})},
       {"service", hvx::Value(kCredentialsCompanionService)}});
  ASSERT_TRUE(statuses) << launcherA_->lastError() << "\n" << agentLogs();
  EXPECT_EQ(hvx::Value(*statuses).find("success")->boolValue(), true) << hvx::Value(*statuses).description();
  EXPECT_TRUE(launcherB_->logged("RUNNING REMOTE ID QUERY V2 WITH IDs")) << agentLogs();

  // 11: A's paired-device info becomes B's own (A shows its paired device without the keys).
  const size_t savedBefore = harness_.a().countLogged("Save paired device info");
  std::optional<hvx::ValueDictionary> info = launcherA_->ask({{"command", hvx::Value(int64_t{11})}});
  ASSERT_TRUE(info) << launcherA_->lastError() << "\n" << agentLogs();
  EXPECT_EQ(hvx::Value(*info).find("success")->boolValue(), true) << hvx::Value(*info).description();
  std::optional<hvx::Value> local = daemonAnswer(harness_.b(), "getLocalDeviceInfo", "localDeviceInfo:");
  std::optional<hvx::Value> paired = daemonAnswer(harness_.a(), "getPairedDeviceInfo", "pairedDeviceInfo:");
  ASSERT_TRUE(local && local->dictionaryValue() && paired && paired->dictionaryValue()) << agentLogs();
  // The save's log line may reach this process after the answers above.
  hvx::test::ChildProcess& daemonA = harness_.a().daemon->process();
  daemonA.waitUntil([&] {
    const std::vector<std::string>& all = daemonA.lines();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const std::string& line) {
             return line.find("Save paired device info") != std::string::npos;
           })) > savedBefore;
  });
  EXPECT_GT(harness_.a().countLogged("Save paired device info"), savedBefore);
  for (const char* key : {"device-name", "hardware-version"}) {
    ASSERT_TRUE(local->find(key)) << local->description();
    ASSERT_TRUE(paired->find(key)) << "A's paired device lacks B's " << key << ": " << paired->description();
    EXPECT_EQ(*paired->find(key), *local->find(key)) << key;
  }
  EXPECT_TRUE(paired->find("private-device-data")) << paired->description();

  // 15: the message halvixd sends reaches B's daemon.
  const hvx::ValueDictionary syncMessage{{"c", hvx::Value(int64_t{2})}};
  std::optional<hvx::ValueDictionary> synced =
      launcherA_->ask(*HVXRemoteCredentialAgentClient::accountSyncRequest(syncMessage));
  ASSERT_TRUE(synced) << launcherA_->lastError() << "\n" << agentLogs();
  EXPECT_EQ(hvx::Value(*synced).find("success")->boolValue(), true);
  EXPECT_TRUE(harness_.waitForLog(harness_.b(), "Daemon received incoming account sync message")) << agentLogs();

  // B's agent killed between two requests: B's daemon wakes a new one for the next.
  const pid_t killed = agentPidOf(*launcherB_);
  ASSERT_GT(killed, 0);
  ::kill(killed, SIGKILL);
  ASSERT_TRUE(launcherB_->process().waitUntil([&] {
    return launcherB_->process().countLinesEndingWith(" " + std::to_string(killed)) > 0 && launcherB_->logged("exited");
  })) << agentLogs();
  std::optional<hvx::ValueDictionary> again = launcherA_->ask(
      {{"command", hvx::Value(int64_t{1})}, {"username", hvx::Value(kCredentialsCompanionUser)}, {"service", hvx::Value("Qalmo")}});
  ASSERT_TRUE(again) << launcherA_->lastError() << "\n" << agentLogs();
  ASSERT_TRUE(hvx::Value(*again).find("passwordOrToken")) << hvx::Value(*again).description() << "\n" << agentLogs();
  EXPECT_EQ(*hvx::Value(*again).find("passwordOrToken")->stringValue(), kCredentialsCompanionPassword);
  EXPECT_NE(agentPidOf(*launcherB_), killed);
  EXPECT_EQ(launcherB_->starts(), 2u);
}

TEST_F(CredentialsAgentsCompanionTest, APasswordPromptOnBIsAnsweredWithHvxctlOnBsAgent) {
  std::optional<hvx::ValueDictionary> reply;
  // Joined on every way out, a failed assertion included.
  struct JoinedThread {
    std::thread thread;
    ~JoinedThread() {
      if (thread.joinable()) thread.join();
    }
  } asking;
  asking.thread = std::thread([&] {
    reply = launcherA_->ask({{"command", hvx::Value(int64_t{5})},
                             {"username", hvx::Value(kCredentialsCompanionUser)},
                             {"service", hvx::Value("Qalmo")},
                             {"badPassword", hvx::Value(true)}},
                            90);
  });
  const fs::path agentRoot = harness_.b().root / "agents" / "credentials";
  // The prompt waits on B, in B's agent.
  const bool asked = launcherB_->process().waitUntil([&] {
    for (const std::string& line : launcherB_->process().lines()) {
      if (line.find("waits for an answer") != std::string::npos) return true;
    }
    return false;
  });
  ASSERT_TRUE(asked) << "no prompt on B\n" << agentLogs();
  const hvx::test::HvxctlRun listed = hvx::test::runHvxctl(HVX_HVXCTL, agentRoot, {"prompts"});
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_NE(listed.output.find("bad-password"), std::string::npos) << listed.output;
  const std::string promptID = listed.output.substr(0, listed.output.find(' '));
  hvx::test::ChildProcess answer({"/bin/sh", "-c",
                                  std::string("printf 'typed-on-b\\n' | ") + HVX_HVXCTL + " --root " + agentRoot.string() +
                                      " answer-prompt " + promptID},
                                 hvx::test::ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(answer.waitForExitCode(), 0) << answer.output();
  asking.thread.join();
  ASSERT_TRUE(reply) << launcherA_->lastError() << "\n" << agentLogs();
  const hvx::Value body(*reply);
  ASSERT_TRUE(body.find("passwordOrToken")) << body.description();
  EXPECT_EQ(*body.find("passwordOrToken")->stringValue(), "typed-on-b");
  EXPECT_EQ(body.find("wasCancelled")->boolValue(), false);
  EXPECT_FALSE(launcherB_->logged("typed-on-b"));
  EXPECT_FALSE(launcherA_->logged("typed-on-b"));
}

TEST_F(CredentialsAgentsCompanionTest, APreferredAccountChangeOnASyncsThroughItsRemoteCredentialAndBothAgents) {
  CompanionHarness::Device& a = harness_.a();
  ASSERT_NO_FATAL_FAILURE(giveMessagingAccount(a, "A-MESSAGING-ACCOUNT"));
  // Both agents running and set up first: a message held by an agent started a moment before can
  // be flushed before its framework connection takes sends (the case of on-demand starts is the
  // other cases'; this one is about the daemon's account sync). Asked for up to 60 s, an arrival
  // of the launcher's output (or a quiet spell) between asks: an agent still setting up answers
  // at once, so a count of asks alone could run out on a loaded machine.
  bool warm = false;
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int attempt = 0; attempt < 600 && !warm && std::chrono::steady_clock::now() < giveUpAt; ++attempt) {
    std::optional<hvx::ValueDictionary> answered = launcherA_->ask({{"command", hvx::Value(int64_t{9})}}, 20);
    warm = answered && answered->find("qalmo-account-info");
    int checks = 0;
    if (!warm) launcherA_->process().waitUntil([&] { return ++checks > 1; });
  }
  ASSERT_TRUE(warm) << agentLogs();

  const hvx::test::HvxctlRun set = a.hvxctl({"preferred-account", "Qalmo", "A-MESSAGING-ACCOUNT"});
  ASSERT_EQ(set.exitCode, 0) << set.output;
  EXPECT_TRUE(harness_.waitFor(a, [&] {
    for (const std::string& line : a.lines()) {
      if (line.find("Sent account sync message (message ID:") != std::string::npos &&
          line.find("(success: YES)") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << agentLogs();
  EXPECT_TRUE(harness_.waitForLog(harness_.b(), "Daemon received incoming account sync message")) << agentLogs();
  EXPECT_EQ(launcherA_->starts(), 1u);
  EXPECT_EQ(launcherB_->starts(), 1u);
}

// B's daemon switches its active paired device away and back (a pairing client's requests through
// hvxctl): the switch it announces to every client reaches B's running agent through its service.
TEST_F(CredentialsAgentsCompanionTest, BsDaemonAnnouncesASwitchOfItsPairedDeviceAndBsAgentHearsIt) {
  std::optional<hvx::ValueDictionary> reply = launcherA_->ask(
      {{"command", hvx::Value(int64_t{1})}, {"username", hvx::Value(kCredentialsCompanionUser)}, {"service", hvx::Value("Qalmo")}});
  ASSERT_TRUE(reply) << launcherA_->lastError() << "\n" << agentLogs();
  ASSERT_EQ(launcherB_->starts(), 1u) << agentLogs();

  CompanionHarness::Device& b = harness_.b();
  const auto answered = [&](const std::vector<std::string>& call, const std::string& requestID) {
    hvx::test::HvxctlRun run{-1, {}};
    // As the harness's pairing: made again when hvxctl stopped waiting before the answer came.
    for (int attempt = 0; attempt < 3 && run.output.find("[\"" + requestID + "\", null]") == std::string::npos; ++attempt) {
      run = b.hvxctl(call);
    }
    return run.output.find("[\"" + requestID + "\", null]") != std::string::npos ? std::string() : run.output;
  };
  EXPECT_EQ(answered({"call", "addPairedDeviceWithID:requestID:", "C0C0C0C0-3333-4333-8333-00000000000C", "add-third"},
                     "add-third"),
            "");
  EXPECT_EQ(answered({"call", "switchActivePairedDeviceWithID:requestID:", harness_.a().bluetoothID, "back-to-a"}, "back-to-a"),
            "");
  std::string switchedTo;
  ASSERT_TRUE(harness_.waitFor(b, [&] {
    for (const hvx::Value::Array& arguments : b.client->named("didSwitchActivePairedDevice:")) {
      if (arguments.size() == 1 && arguments[0].stringValue()) switchedTo = *arguments[0].stringValue();
    }
    return !switchedTo.empty();
  })) << "B's daemon announced no switch\n" << harness_.logs(40);
  const std::string heard = "Active paired device switched to " + switchedTo + ",";
  EXPECT_TRUE(launcherB_->process().waitUntil([&] {
    for (const std::string& line : launcherB_->process().lines()) {
      if (line.find(heard) != std::string::npos) return true;
    }
    return false;
  })) << agentLogs();
}
