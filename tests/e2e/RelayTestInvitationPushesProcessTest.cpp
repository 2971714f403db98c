// A daemon with relay testing on takes the invitation pushes on their three topics and routes
// them to its invitation sessions; one without
// it publishes none of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/prefs/PreferenceStore.h"
#include "platform/strings/Base64Data.h"
#include "platform/strings/HexData.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/StoredAccountDaemonRoot.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/StoredAccountRoot.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// Each test runs one daemon against its own directory and push servers and looks at it from two
// sides: the push server's device list, and the daemon's log and push-state output. A test first
// polls until the device is connected, with the topic it needs where one is expected, and pushes
// are then injected to the token found in that entry. What the daemon made of a push is read from
// its log, so the tests depend on the wording of those lines and on how often they occur.
const std::vector<std::string> kRelayTestProcessTopics = {"com.vexlo.qvt", "com.vexlo.private.kq",
                                                          "com.vexlo.private.ferrix.invitation.screensharing"};

// A copy of one device entry at the moment of asking. It does not follow later topic changes,
// which is why the waits below fetch it again on each try.
struct RelayTestProcessDevice {
  hvx::Data token;
  std::vector<std::string> topics;
};

// The connected device of the push server and its topics.
std::optional<RelayTestProcessDevice> relayTestProcessDevice(const hvx::test::PushServerProcess& pushes) {
  // The first connected entry with a usable token wins, which is enough as each test runs a single
  // daemon.
  for (const hvx::Value& device : pushes.devices()) {
    // An entry without a "connected" value compares unequal to true and is passed over like a
    // disconnected one.
    if (device.get<bool>("connected") != true) continue;
    const std::optional<std::string> hex = device.get<std::string>("token");
    std::optional<hvx::Data> token = hex ? PXDataFromHexString(*hex) : std::nullopt;
    if (!token) continue;
    RelayTestProcessDevice found{*token, {}};
    // A device without a topic list is still returned, with no topics, so a caller can tell
    // "connected" from "connected and subscribed".
    if (const std::optional<hvx::Value::Array> topics = device.get<hvx::Value::Array>("topics")) {
      for (const hvx::Value& topic : *topics) {
        if (const std::string* text = topic.stringValue()) found.topics.push_back(*text);
      }
    }
    return found;
  }
  // An empty result keeps the callers' waits polling until the daemon has connected.
  return std::nullopt;
}

// Compares whole topic names, while the checks on the push-state text look for the name anywhere
// in the output.
bool relayTestProcessHasTopic(const RelayTestProcessDevice& device, const std::string& topic) {
  for (const std::string& held : device.topics) {
    if (held == topic) return true;
  }
  return false;
}

// Runs the command anew at each call, so the text is the daemon's current state; the exit code is
// not looked at.
std::string relayTestProcessPushState(hvx::test::HalvixdDaemon& daemon) { return daemon.hvxctl({"push-state"}).output; }

}  // namespace

TEST(RelayTestInvitationPushesProcessTest, WithRelayTestingTheThreeTopicsArePublishedAndACancelArrives) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  hvx::test::TemporaryDirectory scratch("hvx-e2e-relaytest-pushes");
  ASSERT_FALSE(scratch.path().empty());
  ASSERT_TRUE(hvx::e2e::prepareServerRoot(scratch.path(), directory, pushes));
  {
    // The store handle lives only in this block and is gone before the daemon starts on the same
    // root.
    std::shared_ptr<platform::PreferenceStore> store = platform::PreferenceStore::open(scratch.path() / "prefs");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->setValueForKey("com.vexlo.hvx", "HVXRelayTestEnabled", hvx::Value(true)));
  }

  hvx::test::HalvixdDaemon daemon(scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::optional<RelayTestProcessDevice> device;
  ASSERT_TRUE(daemon.process().waitUntil([&] {
    device = relayTestProcessDevice(pushes);
    // The wait ends once the last topic of the list is there; the loop below then checks all three
    // names in that same copy.
    return device && relayTestProcessHasTopic(*device, kRelayTestProcessTopics.back());
  })) << relayTestProcessPushState(daemon);
  for (const std::string& topic : kRelayTestProcessTopics) {
    EXPECT_TRUE(relayTestProcessHasTopic(*device, topic)) << topic;
    EXPECT_NE(relayTestProcessPushState(daemon).find(topic), std::string::npos) << topic;
  }

  // "c" as text names no command; the number 4 is a cancel.
  const std::string token = PXStringFromBaseData(hvx::Data(16, 0x5a));
  // Sent ahead of the cancel, so that the cancel's log line marks the time to check that this one
  // was not taken for an initiate, which the number 1 would be.
  ASSERT_TRUE(pushes.inject(device->token, "com.vexlo.qvt",
                            hvx::ValueDictionary{{"c", hvx::Value("1")}, {"s", hvx::Value(token)}}));
  // The 16 bytes of 0x5a make 32 hex digits, of which the log line shows the length and the first
  // four, "5A5A".
  ASSERT_TRUE(pushes.inject(device->token, "com.vexlo.private.kq",
                            hvx::ValueDictionary{{"c", hvx::Value(4)}, {"s", hvx::Value(token)}, {"I", hvx::Value("peer")}}));
  // The conference (the token's hex) only truncated.
  EXPECT_NE(daemon.waitForLineWith("Received CancelPush conference <32 chars: 5A5A...> topic com.vexlo.private.kq"), "")
      << daemon.process().output();
  // An absence cannot be waited for, so the count is taken after the later push has shown up in
  // the log.
  EXPECT_EQ(daemon.countLinesWith("Received InitiatePush"), 0u);
}

TEST(RelayTestInvitationPushesProcessTest, WithoutRelayTestingNoInvitationTopicIsPublished) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  hvx::test::TemporaryDirectory scratch("hvx-e2e-relaytest-off");
  ASSERT_FALSE(scratch.path().empty());
  ASSERT_TRUE(hvx::e2e::prepareServerRoot(scratch.path(), directory, pushes));

  // Relay testing is not switched on here: the root goes to the daemon just as prepareServerRoot
  // left it.
  hvx::test::HalvixdDaemon daemon(scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::optional<RelayTestProcessDevice> device;
  ASSERT_TRUE(daemon.process().waitUntil([&] {
    device = relayTestProcessDevice(pushes);
    // Only the connection can be awaited, since no invitation topic is expected to turn up and end
    // the wait.
    return device.has_value();
  }));
  for (const std::string& topic : kRelayTestProcessTopics) {
    EXPECT_FALSE(relayTestProcessHasTopic(*device, topic)) << topic;
    EXPECT_EQ(relayTestProcessPushState(daemon).find(topic), std::string::npos) << topic;
  }
}

// Initiates and an accept through hvx-pushd reach the daemon's invitation-session registry: an
// initiate for another identity is dropped, one for the account's ID makes the conference's
// session, the same conference again finds it, and an accept for an unknown conference finds none.
TEST(RelayTestInvitationPushesProcessTest, InitiatesMakeAndFindTheConferencesSessionForTheAddressedAccount) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  hvx::test::TemporaryDirectory scratch("hvx-e2e-relaytest-sessions");
  ASSERT_FALSE(scratch.path().empty());
  ASSERT_TRUE(hvx::e2e::prepareServerRoot(scratch.path(), directory, pushes));
  // The account has to be in the root before the daemon starts. Its login with "P:" in front is
  // the "i" that the accepted initiates below carry.
  hvx::test::writeStoredAccount(scratch.path(), {"com.vexlo.qvt", "E2E-RELAYTEST-QVT", "qvt-tester@example.com"},
                                "D:424242");
  {
    std::shared_ptr<platform::PreferenceStore> store = platform::PreferenceStore::open(scratch.path() / "prefs");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->setValueForKey("com.vexlo.hvx", "HVXRelayTestEnabled", hvx::Value(true)));
    ASSERT_TRUE(store->setValueForKey("com.vexlo.hvx", "HVXInvitationRemoteParty", hvx::Value("remote@example.com")));
  }

  hvx::test::HalvixdDaemon daemon(scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::optional<RelayTestProcessDevice> device;
  ASSERT_TRUE(daemon.process().waitUntil([&] {
    device = relayTestProcessDevice(pushes);
    return device && relayTestProcessHasTopic(*device, "com.vexlo.qvt");
  })) << relayTestProcessPushState(daemon);

  // Only the conference and the addressed identity vary between the initiates. The lambda reads
  // the device through a reference, so it may be called only after the wait above has filled it.
  const auto initiate = [&](const hvx::Data& conference, const std::string& myID) {
    return pushes.inject(device->token, "com.vexlo.qvt",
                         hvx::ValueDictionary{{"c", hvx::Value(1)},
                                              {"s", hvx::Value(PXStringFromBaseData(conference))},
                                              {"i", hvx::Value(myID)},
                                              {"I", hvx::Value("peer-device")}});
  };
  // Uses a conference of its own, 0x11, so this dropped initiate has nothing in common with the
  // session made next.
  ASSERT_TRUE(initiate(hvx::Data(16, 0x11), "P:someone-else@example.com"));
  EXPECT_NE(daemon.waitForLineWith("No HVXDAccount matches topic com.vexlo.qvt myID"), "") << daemon.process().output();
  // Checked once the drop has been logged; before that, a count of 0 would prove nothing.
  EXPECT_EQ(daemon.countLinesWith("Start new HVXDInvitationSession"), 0u);

  // 16 bytes of 0xc3 give the 32 characters starting with C3C3 that the session's line shows.
  ASSERT_TRUE(initiate(hvx::Data(16, 0xc3), "P:qvt-tester@example.com"));
  EXPECT_NE(daemon.waitForLineWith("Start new HVXDInvitationSession with conferenceID <32 chars: C3C3...>"), "")
      << daemon.process().output();
  ASSERT_TRUE(initiate(hvx::Data(16, 0xc3), "P:qvt-tester@example.com"));
  // Waits for a count of 2 because the first initiate's line is already in the output and would
  // satisfy a plain wait for the text at once.
  EXPECT_TRUE(daemon.process().waitUntil([&] { return daemon.countLinesWith("processInitiatePushWithHandler: sessionToken") == 2; }))
      << daemon.process().output();
  // Counted after the second initiate was processed, so a second session would have been seen
  // here.
  EXPECT_EQ(daemon.countLinesWith("Start new HVXDInvitationSession"), 1u) << "the second initiate found the session";

  // The two bytes be ef become 4 hex digits, hence "<4 chars>" in the expected line, and match no
  // conference used before.
  ASSERT_TRUE(pushes.inject(device->token, "com.vexlo.qvt",
                            hvx::ValueDictionary{{"c", hvx::Value(2)},
                                                 {"s", hvx::Value(PXStringFromBaseData(hvx::Data{0xbe, 0xef}))},
                                                 {"I", hvx::Value("peer-device")}}));
  EXPECT_NE(daemon.waitForLineWith("No existing session found for ID [<4 chars>], bail..."), "") << daemon.process().output();
}
