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
#include "tests/HVXAgent/delivery/DeliveryServersFixture.h"

namespace delivery_test {
namespace {

constexpr const char* kSessionServersPeer = "mailto:session-peer@example.com";

class SessionServersRegistry final : public hvx::testing::StubAccountController {
 public:
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override {
    return account && account->uniqueID() == uniqueID ? account : nullptr;
  }
  AccountList accountsOnService(const std::shared_ptr<HVXDService>&) const override { return {account}; }
  std::optional<hvx::Data> deviceCertificateForServiceUri(const std::string&, const std::string&) const override {
    return record ? record->registrationCert() : std::nullopt;
  }
  std::shared_ptr<HVXDAccount> account;
  std::shared_ptr<HVXVexloRegistration> record;
};

class SessionSendServersTest : public DeliveryServersFixture {
 protected:
  SessionSendServersTest() : DeliveryServersFixture("hvx-session-send-servers") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeliveryServersFixture::SetUp());
    hvx::Instances::installForTesting<::HVXDeliveryController>(hvx::delivery::HVXDeliveryController::create());
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(hvx::delivery::AccountSendPath::create());
    account_ = std::make_shared<hvx::testing::FakeAccount>();
    account_->uniqueIDValue = "SESSION-SENDER";
    account_->serviceValue = hvx::core::HVXDService::initWithServiceDictionary(
        {{std::string(HVXServicePropertyIdentifier), Value(kMessaging)},
         {std::string(HVXServicePropertyPushTopic), Value(kMessaging)}});
    ASSERT_TRUE(account_->serviceValue);
    account_->loginIDValue = kLogin;
    account_->urisValue = {selfURI()};
    account_->primaryRegistrationValue = record_;
    account_->registrationValue = record_;
    if (record_->registrationCert()) account_->certValue = Value(*record_->registrationCert());
    account_->fields.flags.isRegistrationActive = true;
    registry_->account = account_;
    registry_->record = record_;
    hvx::Instances::installForTesting<::HVXDAccountController>(registry_);
  }

  std::shared_ptr<hvx::testing::FakeAccount> account_;
  std::shared_ptr<SessionServersRegistry> registry_ = std::make_shared<SessionServersRegistry>();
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

  std::optional<hvx::ValueDictionary> invitation =
      session->invitationMessage(std::nullopt, std::nullopt, false, hvx::Data{1, 2, 3});
  ASSERT_TRUE(invitation);
  session->_sendMessageWithCommand(*invitation, Session::kCommandInvitation);
  ASSERT_TRUE(until([&] { return storedFor(peer).size() >= 1; })) << "the INVITATION did not reach hvx-pushd";
  session->sendSessionMessage(hvx::Data{'h', 'i'});
  ASSERT_TRUE(until([&] { return storedFor(peer).size() >= 2; })) << "the MESSAGE did not reach hvx-pushd";
  settle();
  EXPECT_EQ(storedFor(peer).size(), 2u);
  EXPECT_EQ(sendFramesOfCommand(Session::kCommandInvitation).size(), 1u);
  EXPECT_EQ(sendFramesOfCommand(Session::kCommandMessage).size(), 1u);
}

}  // namespace delivery_test
