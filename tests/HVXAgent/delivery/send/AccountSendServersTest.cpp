// The class form of the account send entry, called from a serial queue as the outgoing router
// calls it, against a started hvx-directoryd and hvx-pushd: the remote half reaches the main
// queue, the delivery controller looks the peer up at the directory, seals for its device and
// hvx-pushd stores the message for it; the caller's final call comes once.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/delivery/controller/HVXDeliveryController.h"
#include "HVXAgent/delivery/send/AccountSendPath.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/runtime/Queue.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/delivery/DeliveryServersFixture.h"

namespace delivery_test {
namespace {

constexpr const char* kPeer = "mailto:peer@example.com";

// The registry of the sending device: its one account, and the registered record's certificate.
class OneAccountRegistry final : public hvx::testing::StubAccountController {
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

class AccountSendServersTest : public DeliveryServersFixture {
 protected:
  AccountSendServersTest() : DeliveryServersFixture("hvx-account-send-servers") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeliveryServersFixture::SetUp());
    hvx::Instances::installForTesting<::HVXDeliveryController>(hvx::delivery::HVXDeliveryController::create());
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(hvx::delivery::AccountSendPath::create());

    account_ = std::make_shared<hvx::testing::FakeAccount>();
    account_->uniqueIDValue = "SENDER";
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
  std::shared_ptr<OneAccountRegistry> registry_ = std::make_shared<OneAccountRegistry>();
};

TEST_F(AccountSendServersTest, AClassFormSendFromASerialQueueReachesThePeersDeviceAndEndsOnce) {
  const FakeDevice peer = addDevice(kPeer);
  ASSERT_FALSE(peer.token.empty());

  std::shared_ptr<const HVXDAccountSendMessageContext> context = account_->newSendMessageContext();
  ASSERT_TRUE(context);
  auto parameters = std::make_shared<HVXSendParameters>();
  parameters->setDestinations(std::vector<std::string>{kPeer});
  parameters->setFromID(selfURI());
  parameters->setCommand(int64_t{242});
  parameters->setPriority(300);
  parameters->setData(hvx::Data{'h', 'e', 'l', 'l', 'o'});
  parameters->setEncryptPayload(true);
  parameters->setAccountUUID(account_->uniqueID());

  struct Call {
    int64_t code;
    bool lastCall;
  };
  auto calls = std::make_shared<std::vector<Call>>();
  std::shared_ptr<HVXDService> service = account_->service();
  const platform::Queue queue = platform::Queue::serial("account-send-test");
  queue.async([parameters, service, context, calls] {
    ::HVXDAccount::sendMessageWithSendParametersServiceThreadContextWillSendBlockCompletionBlock(
        parameters, service, context, nullptr,
        [calls](int64_t code, const std::optional<HVXError>&, bool lastCall) { calls->push_back({code, lastCall}); });
  });

  auto finals = [calls] {
    size_t count = 0;
    for (const Call& call : *calls) count += call.lastCall;
    return count;
  };
  ASSERT_TRUE(until([&] { return finals() > 0; })) << "the send did not complete";
  settle();
  EXPECT_EQ(finals(), 1u);
  EXPECT_EQ(calls->back().code, 0);

  const std::vector<ValueDictionary> stored = storedFor(peer);
  ASSERT_EQ(stored.size(), 1u) << "hvx-pushd keeps the message for the peer's device";
  const std::optional<hvx::Data> sealed = Value(stored[0]).get<hvx::Data>("P");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(openFor(peer, *sealed), (hvx::Data{'h', 'e', 'l', 'l', 'o'}));
}

}  // namespace
}  // namespace delivery_test
