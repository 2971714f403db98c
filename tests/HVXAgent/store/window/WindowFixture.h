#pragma once

// The non-urgent window over real message stores in a temporary root, with accounts a test
// makes, a send side that records each send and answers when the test says so, a recording
// daemon for the client broadcasts, the daemon's push handler connected, and the wall clock on
// 2026-01-01 00:00:00 UTC.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/store/window/NonUrgentInternetSendWindow.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Random.h"
#include "platform/serverbag/HVXServerBag.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/RecordingAccountSendSide.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/HVXAgent/store/MessageStoreFixture.h"

namespace window_test {

using hvx::Value;
using hvx::ValueDictionary;
using Strings = std::vector<std::string>;

constexpr double kDay = 86400;
constexpr double kMidnight = 788918400;  // 2026-01-01 00:00:00 UTC, seconds since 2001
inline const std::string kTopic = "com.vexlo.private.windowtest";

// The "t" text of a sent message body; empty without one.
inline std::string textOf(const std::optional<ValueDictionary>& body) {
  return body ? Value(*body).get<std::string>("t").value_or("") : std::string();
}


class Accounts final : public hvx::testing::StubAccountController {
 public:
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override {
    for (const auto& account : list) {
      if (account->uniqueID() == uniqueID) return account;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<hvx::testing::FakeAccount>> list;
};

class WindowFixture : public hvx::test::MessageStoreFixture {
 protected:
  void SetUp() override {
    MessageStoreFixture::SetUp();
    hvx::Instances::installForTesting<::HVXDAccountController>(accounts_);
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
    hvx::Instances::installForTesting<::HVXDaemon>(daemon_);
    HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps")->setConnected(true);
    engine_.setWallClock(kMidnight);
    makeAccount("A1", 0);
    platform::Random::seed(7);
  }
  void TearDown() override {
    window_.reset();
    platform::Random::reseedFromEntropy();
    MessageStoreFixture::TearDown();
  }

  void makeAccount(const std::string& id, uint32_t adHocType) {
    ValueDictionary properties;
    properties.set(std::string(HVXServicePropertyIdentifier), Value("com.vexlo.private.service-" + id));
    properties.set(std::string(HVXServicePropertyPushTopic), Value(kTopic));
    if (adHocType != 0) properties.set(std::string(HVXServicePropertyAdHocServiceType), Value(int64_t{adHocType}));
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = id;
    account->serviceValue = hvx::core::HVXDService::initWithServiceDictionary(properties);
    account->fields.flags.isRegistrationActive = true;
    accounts_->list.push_back(account);
  }

  // The messaging bag's window list.
  void setWindows(const Value::Array& windows) {
    ValueDictionary values;
    values.set("tv-low-priority-send-window-constraints", Value(windows));
    const std::filesystem::path file = HVXServerBag::pathForBagType(1);
    std::filesystem::create_directories(file.parent_path());
    hvx::test::writeFile(file, *hvx::XmlPlistWriter::encode(Value(values)).bytes);
    ASSERT_TRUE(HVXServerBag::sharedInstanceForBagType(1)->forceBagLoad());
    engine_.runReady();
  }
  static Value window(int64_t start, int64_t end, double probability) {
    ValueDictionary w;
    w.set("start-time", Value(start));
    w.set("end-time", Value(end));
    w.set("probability", Value(probability));
    return Value(std::move(w));
  }

  // Seconds into the test's first day (or a later one).
  void setTimeOfDay(double seconds, int day = 0) { engine_.setWallClock(kMidnight + day * kDay + seconds); }

  // Seeds the random source and gives the 31-bit draws of the next `count` rolls, without
  // using them up.
  static std::vector<double> seedAndPeekDraws(uint64_t seed, int count) {
    platform::Random::seed(seed);
    std::vector<double> draws;
    for (int i = 0; i < count; ++i) draws.push_back(static_cast<double>(platform::Random::next() & 0x7FFFFFFFu));
    platform::Random::seed(seed);
    return draws;
  }

  // A plain command-227 message of the account, non-urgent, stored unsent in class C.
  void storeMessage(const std::string& text, const std::string& account = "A1", bool encrypt = false) {
    HVXSendParameters p;
    ValueDictionary body;
    body.set("t", Value(text));
    p.setMessage(body);
    p.setDestinations(Strings{"mailto:bob@example.com"});
    p.setFromID(std::string("mailto:me@example.com"));
    p.setAccountUUID(account);
    p.setCommand(227);
    p.setPriority(200);
    p.setIdentifier("id-" + text);
    if (encrypt) p.setEncryptPayload(true);
    ASSERT_TRUE(storeOutgoing(store(0), p).has_value());
  }

  // Runs a batch and lets the stores take its marks.
  void trigger() {
    window_->_processOutgoingNonUrgentInternetMessages();
    engine_.runReady();
  }

  int64_t unsentRows() { return rows(0, "is_sent = 0"); }
  int64_t sentRows() { return rows(0, "is_sent = 1"); }

  std::shared_ptr<Accounts> accounts_ = std::make_shared<Accounts>();
  std::shared_ptr<hvx::accounts::testing::RecordingAccountSendSide> sendSide_ = std::make_shared<hvx::accounts::testing::RecordingAccountSendSide>();
  std::shared_ptr<hvx::testing::RecordingDaemon> daemon_ = std::make_shared<hvx::testing::RecordingDaemon>();
  std::shared_ptr<hvx::store::NonUrgentInternetSendWindow> window_ = hvx::store::NonUrgentInternetSendWindow::create();
};

}  // namespace window_test
