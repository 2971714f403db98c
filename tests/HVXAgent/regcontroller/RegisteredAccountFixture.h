#pragma once

// DirectoryServerFixture with the sender's account registered on both servers, as a daemon's
// is before it looks up or messages anyone: the push connection's token and identity from
// hvx-pushd, the account authenticated and registered through the device registration center,
// and the registration controller and account registry answering with that one record. A test
// binary using it defines HVX_DIRECTORYD and HVX_PUSHD.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "platform/instances/Instances.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/regcontroller/DirectoryServerFixture.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"

namespace regcontroller_test {

// The registration controller of a device with one active record.
class OneRecordController final : public hvx::testing::StubRegistrationController {
 public:
  RegistrationList activeRegistrationsMatchingUserID(const std::string&) const override { return active; }
  RegistrationList activeRegistrationsOfType(int64_t) const override { return active; }
  std::optional<RegistrationList> activeRegistrations() const override { return active; }
  RegistrationList activeRegistrationsToRegister() const override { return active; }
  RegistrationList active;
};

// The registry's answer to "the sender's current certificate": the registered record's.
class RecordCertificateAccounts final : public hvx::testing::StubAccountController {
 public:
  std::optional<hvx::Data> deviceCertificateForServiceUri(const std::string&, const std::string&) const override {
    return record ? record->registrationCert() : std::nullopt;
  }
  Registration record;
};

class RegisteredAccountFixture : public DirectoryServerFixture {
 protected:
  explicit RegisteredAccountFixture(const char* rootPrefix, std::vector<std::string> pushArguments = {})
      : DirectoryServerFixture(rootPrefix, std::move(pushArguments)) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DirectoryServerFixture::SetUp());
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(records_);
    hvx::Instances::installForTesting<::HVXDAccountController>(accounts_);
    ASSERT_TRUE(connectPush() && pushIdentityArrived()) << "no push identity from hvx-pushd";
    std::optional<Account> account = directory_.addAccount(kLogin, "secret");
    ASSERT_TRUE(account);
    Registration r = registrableAccountRecord(*account);
    records_->active = {r};
    center_ = Center::create();
    ASSERT_TRUE(authenticateAndRegister(*center_, r));
    record_ = r;
    accounts_->record = r;
    profileID_ = account->profileID;
  }
  void TearDown() override {
    center_.reset();
    DirectoryServerFixture::TearDown();
  }

  // The sender's URI: the login's, which the registration carries.
  static std::string selfURI() { return std::string("mailto:") + kLogin; }

  std::shared_ptr<OneRecordController> records_ = std::make_shared<OneRecordController>();
  std::shared_ptr<RecordCertificateAccounts> accounts_ = std::make_shared<RecordCertificateAccounts>();
  std::shared_ptr<Center> center_;
  Registration record_;
  std::string profileID_;
};

}  // namespace regcontroller_test
