#pragma once

// DeliveryServersFixture with what the real account send path needs above it: the delivery
// controller and the account send path installed, and an account registry of one registered
// messaging account (the fixture's login, URI and record) under the unique ID the test names.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/delivery/controller/HVXDeliveryController.h"
#include "HVXAgent/delivery/send/AccountSendPath.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/delivery/DeliveryServersFixture.h"

namespace delivery_test {

// The registry of the sending device: its one account, and the registered record's certificate.
class SendingAccountRegistry final : public hvx::testing::StubAccountController {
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

class SendingAccountServersFixture : public DeliveryServersFixture {
 protected:
  SendingAccountServersFixture(const char* rootPrefix, std::string accountUniqueID)
      : DeliveryServersFixture(rootPrefix), accountUniqueID_(std::move(accountUniqueID)) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeliveryServersFixture::SetUp());
    hvx::Instances::installForTesting<::HVXDeliveryController>(hvx::delivery::HVXDeliveryController::create());
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(hvx::delivery::AccountSendPath::create());

    account_ = std::make_shared<hvx::testing::FakeAccount>();
    account_->uniqueIDValue = accountUniqueID_;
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
  std::shared_ptr<SendingAccountRegistry> registry_ = std::make_shared<SendingAccountRegistry>();

 private:
  std::string accountUniqueID_;
};

}  // namespace delivery_test
