// A peer's INVITATION reaches the session clients of a real halvixd: a test peer registered at
// hvx-directoryd seals an INVITATION (command 232) to device B's registered identity and pushes
// it through hvx-pushd's admin while no client of B takes session invitations: `hvxctl
// network-state` shows critical reliability on, and a client holding the session entitlement
// that connects afterwards still hears sessionInvitationReceivedWithPayload:... with the
// token-qualified originator. An ACCEPT or DECLINE from a peer the session never invited changes
// nothing; the inviter's CANCEL reaches the client and turns critical reliability off, and its
// END reaches the client too. The same session ID again is logged as a self invite.
// A peer's END or CANCEL tears an invited session down: its client hears sessionEnded:withReason:
// with the session's end reason (7, or the CANCEL's RemoteEndReason) once, whatever comes after.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXSessionKeys.h"
#include "platform/strings/TokenURIs.h"
#include "platform/value/Value.h"
#include "tests/e2e/DirectoryRegistrations.h"
#include "tests/e2e/SealedMessageSender.h"
#include "tests/e2e/TwoDeviceHarness.h"
#include "tests/support/HvxctlRun.h"
#include "tests/support/StoredAccountRoot.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::TwoDeviceHarness;

constexpr const char* kSessionProcessService = "com.vexlo.qvt";
constexpr const char* kSessionProcessPeerURI = "mailto:peer@example.com";
constexpr const char* kSessionProcessSelector =
    "sessionInvitationReceivedWithPayload:forTopic:sessionID:toIdentifier:fromID:transportType:";
constexpr const char* kSessionProcessID = "5E5510A0-0000-4000-8000-000000000001";
constexpr const char* kSessionProcessStrangerURI = "mailto:stranger@example.com";

// A later command of the session: its ID, a version and a participant.
ValueDictionary sessionProcessCommand(const std::string& sessionID = kSessionProcessID) {
  return ValueDictionary{{std::string(HVXDSessionMessageSessionID), Value(sessionID)},
                         {std::string(HVXDSessionMessageVersion), Value(int64_t{1})},
                         {std::string(HVXDSessionMessageParticipantID), Value("PEER-PARTICIPANT")},
                         {std::string(HVXDSessionMessageBlob), Value(hvx::Data{4, 5, 6})},
                         {std::string(HVXDSessionMessageContext), Value(hvx::Data{7, 7})}};
}

ValueDictionary sessionProcessInvitation(const std::string& sessionID = kSessionProcessID) {
  return ValueDictionary{{std::string(HVXDSessionMessageSessionID), Value(sessionID)},
                         {std::string(HVXDSessionMessageVersion), Value(int64_t{1})},
                         {std::string(HVXDSessionMessageTransportType), Value(int64_t{1})},
                         {std::string(HVXDSessionMessageConnectionCountHint), Value(int64_t{1})},
                         {std::string(HVXDSessionMessageNeedsToWaitForPreConnectionData), Value(false)},
                         {std::string(HVXDSessionMessageBlob), Value(hvx::Data{1, 2, 3})}};
}

// The harness of both tests: the session service on both devices, this program holding the
// session entitlements, and a service token of the service's own registration type.
TwoDeviceHarness::Options sessionProcessHarnessOptions() {
  TwoDeviceHarness::Options options;
  options.service = kSessionProcessService;
  options.sessionEntitlement = true;
  options.prepareRoot = [](TwoDeviceHarness::Device& device) {
    return hvx::test::storeAccountToken(device.root, device.login, device.account, "Pellux");
  };
  return options;
}

}  // namespace

TEST(SessionInvitationProcess, APeersInvitationReachesTheSessionClientsOfTheDevice) {
  TwoDeviceHarness harness(sessionProcessHarnessOptions());
  ASSERT_TRUE(harness.start()) << harness.error() << "\n" << harness.logs();
  TwoDeviceHarness::Device& b = harness.b();

  const hvx::e2e::SealedMessageSender peer(harness.directory(), harness.pushes(), kSessionProcessService,
                                           kSessionProcessPeerURI);
  ASSERT_TRUE(peer.ready());
  const std::optional<hvx::e2e::DirectoryRegistration> registration =
      hvx::e2e::directoryRegistrationOf(harness.directory(), kSessionProcessService, b.account.profileID);
  ASSERT_TRUE(registration);
  std::shared_ptr<CRNPublicIdentity> recipient = hvx::e2e::publicIdentityOf(registration->user);
  ASSERT_TRUE(recipient);
  const std::optional<hvx::Data> bToken = registration->pushToken;
  ASSERT_TRUE(bToken);

  const std::optional<ValueDictionary> sealed =
      peer.sealCommand(232, sessionProcessInvitation(), recipient, "mailto:" + b.login, 0x51);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(peer.push(*bToken, *sealed));

  EXPECT_FALSE(b.daemon->waitForLineWith("Enqueuing incoming session invitation block").empty()) << harness.logs();
  TwoDeviceHarness::useRootOf(b);
  const hvx::test::HvxctlRun state = hvx::test::runHvxctl(HVX_HVXCTL, b.root, {"network-state"});
  EXPECT_EQ(state.exitCode, 0) << state.output;
  EXPECT_NE(state.output.find("criticalReliability: true"), std::string::npos) << state.output;

  // The broadcast waits for a client that takes session invitations.
  const std::string originator = *HVXCopyIDForTokenWithURI(*peer.token(), kSessionProcessPeerURI);
  std::unique_ptr<hvx::e2e::ServiceClient> sessions = hvx::e2e::ServiceClient::listen(
      "e2e.b.sessions", kSessionProcessService, kHVXListenerCapConsumesLaunchOnDemandSessionMessages);
  ASSERT_TRUE(sessions);
  const auto heard = [&] {
    sessions->drain();
    for (const Value::Array& arguments : sessions->named(kSessionProcessSelector)) {
      if (arguments.size() == 6 && arguments[2].stringValue() && *arguments[2].stringValue() == kSessionProcessID &&
          arguments[4].stringValue() && *arguments[4].stringValue() == originator)
        return true;
    }
    return false;
  };
  for (int round = 0; round < 8 && !heard(); ++round) b.daemon->process().waitUntil(heard);
  ASSERT_TRUE(heard()) << harness.logs();

  const auto heardFrom = [&](const char* selector, const std::string& from) {
    sessions->drain();
    for (const Value::Array& arguments : sessions->named(selector)) {
      if (arguments.size() == 3 && arguments[0].stringValue() && *arguments[0].stringValue() == kSessionProcessID &&
          arguments[1].stringValue() && *arguments[1].stringValue() == from)
        return true;
    }
    return false;
  };

  // A peer the session never invited can neither accept nor decline it.
  const hvx::e2e::SealedMessageSender stranger(harness.directory(), harness.pushes(), kSessionProcessService,
                                               kSessionProcessStrangerURI);
  ASSERT_TRUE(stranger.ready());
  const std::optional<ValueDictionary> strangerAccept =
      stranger.sealCommand(233, sessionProcessCommand(), recipient, "mailto:" + b.login, 0x53);
  const std::optional<ValueDictionary> strangerDecline =
      stranger.sealCommand(234, sessionProcessCommand(), recipient, "mailto:" + b.login, 0x54);
  ASSERT_TRUE(strangerAccept && strangerDecline);
  ASSERT_TRUE(stranger.push(*bToken, *strangerAccept));
  EXPECT_FALSE(b.daemon->waitForLineWith("Ignoring incoming accept from").empty()) << harness.logs();
  ASSERT_TRUE(stranger.push(*bToken, *strangerDecline));
  EXPECT_FALSE(b.daemon->waitForLineWith("Ignoring Decline from").empty()) << harness.logs();
  const std::string strangerID = *HVXCopyIDForTokenWithURI(*stranger.token(), kSessionProcessStrangerURI);
  EXPECT_FALSE(heardFrom("sessionDeclineReceived:fromID:withData:", strangerID));
  const hvx::test::HvxctlRun stillOn = hvx::test::runHvxctl(HVX_HVXCTL, b.root, {"network-state"});
  EXPECT_NE(stillOn.output.find("criticalReliability: true"), std::string::npos) << stillOn.output;

  // The inviter cancels: the client hears it and no session is live any more.
  const std::optional<ValueDictionary> cancel =
      peer.sealCommand(235, sessionProcessCommand(), recipient, "mailto:" + b.login, 0x55);
  ASSERT_TRUE(cancel);
  ASSERT_TRUE(peer.push(*bToken, *cancel));
  const auto cancelHeard = [&] { return heardFrom("sessionCancelReceived:fromID:withData:", originator); };
  for (int round = 0; round < 8 && !cancelHeard(); ++round) b.daemon->process().waitUntil(cancelHeard);
  ASSERT_TRUE(cancelHeard()) << harness.logs();
  const hvx::test::HvxctlRun off = hvx::test::runHvxctl(HVX_HVXCTL, b.root, {"network-state"});
  EXPECT_EQ(off.exitCode, 0) << off.output;
  EXPECT_NE(off.output.find("criticalReliability: false"), std::string::npos) << off.output;

  // Its END reaches the clients holding the private session entitlement.
  const std::optional<ValueDictionary> end =
      peer.sealCommand(237, sessionProcessCommand(), recipient, "mailto:" + b.login, 0x56);
  ASSERT_TRUE(end);
  ASSERT_TRUE(peer.push(*bToken, *end));
  const auto endHeard = [&] { return heardFrom("sessionEndReceived:fromID:withData:", originator); };
  for (int round = 0; round < 8 && !endHeard(); ++round) b.daemon->process().waitUntil(endHeard);
  ASSERT_TRUE(endHeard()) << harness.logs();

  // The same session ID again: the daemon takes it for its own invitation coming back.
  const std::optional<ValueDictionary> again =
      peer.sealCommand(232, sessionProcessInvitation(), recipient, "mailto:" + b.login, 0x52);
  ASSERT_TRUE(again);
  ASSERT_TRUE(peer.push(*bToken, *again));
  EXPECT_FALSE(b.daemon->waitForLineWith("ignoring self invite").empty()) << harness.logs();
}

TEST(SessionEndProcess, APeersEndOrCancelTellsTheClientTheSessionEndedWithItsReasonOnce) {
  TwoDeviceHarness harness(sessionProcessHarnessOptions());
  ASSERT_TRUE(harness.start()) << harness.error() << "\n" << harness.logs();
  TwoDeviceHarness::Device& b = harness.b();
  const hvx::e2e::SealedMessageSender peer(harness.directory(), harness.pushes(), kSessionProcessService,
                                           kSessionProcessPeerURI);
  ASSERT_TRUE(peer.ready());
  const std::optional<hvx::e2e::DirectoryRegistration> registration =
      hvx::e2e::directoryRegistrationOf(harness.directory(), kSessionProcessService, b.account.profileID);
  ASSERT_TRUE(registration);
  std::shared_ptr<CRNPublicIdentity> recipient = hvx::e2e::publicIdentityOf(registration->user);
  ASSERT_TRUE(recipient);
  const hvx::Data bToken = registration->pushToken;
  ASSERT_FALSE(bToken.empty());
  const std::string originator = *HVXCopyIDForTokenWithURI(*peer.token(), kSessionProcessPeerURI);

  TwoDeviceHarness::useRootOf(b);
  std::unique_ptr<hvx::e2e::ServiceClient> sessions = hvx::e2e::ServiceClient::listen(
      "e2e.b.session-ends", kSessionProcessService, kHVXListenerCapConsumesLaunchOnDemandSessionMessages);
  ASSERT_TRUE(sessions);
  uint8_t nonce = 0x60;
  const auto push = [&](int64_t command, const ValueDictionary& payload) {
    const std::optional<ValueDictionary> sealed =
        peer.sealCommand(command, payload, recipient, "mailto:" + b.login, nonce++);
    return sealed && peer.push(bToken, *sealed);
  };
  // The events of one session named `selector`, by what the client heard so far.
  const auto eventsOf = [&](const char* selector, const std::string& sessionID) {
    sessions->drain();
    std::vector<Value::Array> found;
    for (const Value::Array& arguments : sessions->named(selector)) {
      if (!arguments.empty() && arguments[0].stringValue() && *arguments[0].stringValue() == sessionID)
        found.push_back(arguments);
    }
    return found;
  };
  const auto waitForEvent = [&](const char* selector, const std::string& sessionID) {
    const auto heard = [&] { return !eventsOf(selector, sessionID).empty(); };
    for (int round = 0; round < 8 && !heard(); ++round) b.daemon->process().waitUntil(heard);
    return heard();
  };
  const auto invitedSession = [&](const std::string& sessionID) {
    if (!push(232, sessionProcessInvitation(sessionID))) return false;
    const auto heard = [&] {
      sessions->drain();
      for (const Value::Array& arguments : sessions->named(kSessionProcessSelector)) {
        if (arguments.size() == 6 && arguments[2].stringValue() && *arguments[2].stringValue() == sessionID)
          return true;
      }
      return false;
    };
    for (int round = 0; round < 8 && !heard(); ++round) b.daemon->process().waitUntil(heard);
    return heard();
  };

  struct EndCase {
    const char* sessionID;
    int64_t command;
    std::optional<int64_t> remoteEndReason;
    uint32_t expectedReason;
  };
  const std::vector<EndCase> cases{
      {"5E5510A0-0000-4000-8000-000000000002", 237, std::nullopt, 7},  // END received
      {"5E5510A0-0000-4000-8000-000000000003", 235, 29, 29},           // answered on another device
  };
  for (const EndCase& row : cases) {
    SCOPED_TRACE(row.sessionID);
    ASSERT_TRUE(invitedSession(row.sessionID)) << harness.logs();
    ValueDictionary ending = sessionProcessCommand(row.sessionID);
    if (row.remoteEndReason)
      ending.set(std::string(HVXDSessionMessageRemoteEndReason), Value(*row.remoteEndReason));
    ASSERT_TRUE(push(row.command, ending));
    ASSERT_TRUE(waitForEvent("sessionEnded:withReason:error:", row.sessionID)) << harness.logs();
    const std::vector<Value::Array> ended = eventsOf("sessionEnded:withReason:error:", row.sessionID);
    ASSERT_EQ(ended.front().size(), 3u);
    EXPECT_EQ(ended.front()[1].uint64Value(), std::optional<uint64_t>(row.expectedReason));

    // A second END ends nothing more: after the MESSAGE that follows it, still one notice.
    ASSERT_TRUE(push(237, sessionProcessCommand(row.sessionID)));
    ASSERT_TRUE(push(236, sessionProcessCommand(row.sessionID)));
    ASSERT_TRUE(waitForEvent("sessionMessageReceived:fromID:withData:", row.sessionID)) << harness.logs();
    EXPECT_EQ(eventsOf("sessionEnded:withReason:error:", row.sessionID).size(), 1u);
  }
  // The END itself reached the private clients too, from the token-qualified peer.
  const std::vector<Value::Array> endsHeard = eventsOf("sessionEndReceived:fromID:withData:", cases.front().sessionID);
  ASSERT_FALSE(endsHeard.empty());
  ASSERT_GE(endsHeard.front().size(), 2u);
  EXPECT_EQ(endsHeard.front()[1].stringValue() ? *endsHeard.front()[1].stringValue() : "", originator);
  const hvx::test::HvxctlRun state = hvx::test::runHvxctl(HVX_HVXCTL, b.root, {"network-state"});
  EXPECT_EQ(state.exitCode, 0) << state.output;
  EXPECT_NE(state.output.find("criticalReliability: false"), std::string::npos) << state.output;
}
