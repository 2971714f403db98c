// A session's INVITATION and MESSAGE over the real account send path, against a started
// hvx-directoryd and hvx-pushd: each reaches the peer's device once.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/delivery/controller/HVXDeliveryController.h"
#include "HVXAgent/delivery/send/AccountSendPath.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/delivery/SendingAccountServersFixture.h"

namespace delivery_test {
namespace {

// Sends one INVITATION and one MESSAGE from a real session to a registered peer device, then
// counts what was stored for that device and which frames were sent. The session finds its account
// by unique ID, so the fixture's account must exist before the session is made.
constexpr const char* kSessionServersPeer = "mailto:session-peer@example.com";

class SessionSendServersTest : public SendingAccountServersFixture {
 protected:
  SessionSendServersTest() : SendingAccountServersFixture("hvx-session-send-servers", "SESSION-SENDER") {}
};

}  // namespace

TEST_F(SessionSendServersTest, InvitationAndMessageEachReachThePeersDeviceOnce) {
  const FakeDevice peer = addDevice(kSessionServersPeer);
  ASSERT_FALSE(peer.token.empty());
  using Session = hvx::sessions::HVXDSession;
  std::shared_ptr<Session> session = Session::initWithAccountDestinationsOptions(
      account_->uniqueID(), {kSessionServersPeer},
      {{std::string(HVXSessionUniqueIDKey), Value("6A1F3C2E-0B4D-4E5F-8A9B-0C1D2E3F4A5B")},
       {std::string(HVXSessionIsInitiatorKey), Value(true)}});

  // Only builds the message, and may give none, hence the check before it is sent.
  std::optional<hvx::ValueDictionary> invitation =
      session->invitationMessage(std::nullopt, std::nullopt, false, hvx::Data{1, 2, 3});
  ASSERT_TRUE(invitation);
  session->_sendMessageWithCommand(*invitation, Session::kCommandInvitation);
  // Waiting here before the second send means that a count of 2 later stands for both messages.
  ASSERT_TRUE(until([&] { return storedFor(peer).size() >= 1; })) << "the INVITATION did not reach hvx-pushd";
  session->sendSessionMessage(hvx::Data{'h', 'i'});
  ASSERT_TRUE(until([&] { return storedFor(peer).size() >= 2; })) << "the MESSAGE did not reach hvx-pushd";
  settle();
  // The waits stop as soon as the count is reached, so a duplicate arriving later would pass them;
  // the exact count after settle() catches it.
  EXPECT_EQ(storedFor(peer).size(), 2u);
  EXPECT_EQ(sendFramesOfCommand(Session::kCommandInvitation).size(), 1u);
  EXPECT_EQ(sendFramesOfCommand(Session::kCommandMessage).size(), 1u);
}

}  // namespace delivery_test
