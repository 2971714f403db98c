// The identification center over the telephony simulator whose carrier is a started
// hvx-directoryd (POST /carrier/sms through libcurl): the reply carries the carrier's signature
// for the number and this device's push token, which the records take as their token.
#include <gtest/gtest.h>

#include <string>

#include "platform/strings/Base64Data.h"
#include "tests/HVXAgent/authentication/SMSCenterFixture.h"
#include "tests/support/DirectoryServerProcess.h"

namespace sms_test {
namespace {

class SMSCarrierDirectoryTest : public SMSCenterTest {
 protected:
  // The center over a simulator asking the server's carrier endpoint.
  void startWithCarrier() {
    ASSERT_TRUE(server_.start()) << "hvx-directoryd did not come up";
    platform::TelephonyConfiguration configuration;
    configuration.carrierURL = server_.url("carrier/sms");
    carrier_ = nullptr;
    start({}, configuration);
  }
  // Sends a record and waits for its one event; the record.
  Registration identify() {
    Registration record = phoneRecord();
    const size_t before = listener_->events.size();
    center_->sendRegistration(record);
    EXPECT_TRUE(engine_.runUntil([&] { return listener_->events.size() > before; }, 20));
    return record;
  }

  hvx::test::DirectoryServerProcess server_{HVX_DIRECTORYD};
};

TEST_F(SMSCarrierDirectoryTest, TheCarriersSignatureBecomesTheRecordsToken) {
  startWithCarrier();
  Registration record = identify();
  ASSERT_EQ(listener_->events.size(), 1u);
  ASSERT_EQ(listener_->events[0].rfind(std::string("success ") + kNumber + " ", 0), 0u) << listener_->events[0];
  const std::string token = listener_->events[0].substr(std::string("success ").size() + std::string(kNumber).size() + 1);
  std::optional<hvx::Data> signature = hvx::_PXDataFromBase64String(token);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 32u);  // HMAC-SHA256
  EXPECT_EQ(record->phoneNumber(), kNumber);
  EXPECT_EQ(record->registrationStatus(), HVXDRegistrationStatusAuthenticated);
  EXPECT_EQ(simulator_->lastOutcome(), "replied (normal)");

  // The carrier signs the token: another push token gets another signature.
  center_->resetSMSCounter();
  engine_.advance(Center::kDeliveryWatchdogSeconds);
  push_->setPushToken(hvx::Data{0x01, 0x02});
  identify();
  ASSERT_EQ(listener_->events.size(), 2u);
  EXPECT_NE(listener_->events[1], listener_->events[0]);
}

TEST_F(SMSCarrierDirectoryTest, ACarrierThatCannotBeReachedIsAFailedDelivery) {
  ASSERT_TRUE(server_.start());
  platform::TelephonyConfiguration configuration;
  configuration.carrierURL = server_.url("carrier/sms");
  carrier_ = nullptr;
  start({}, configuration);
  server_.terminate();
  center_->sendRegistration(phoneRecord());
  EXPECT_TRUE(engine_.runUntil([&] { return simulator_->lastOutcome() == "delivery failed"; }, 20));
  engine_.runReady();
  EXPECT_EQ(center_->SMSRetries(), 1u);
  EXPECT_EQ(center_->numberOfSMSSent(), 0u);
}

}  // namespace
}  // namespace sms_test
