#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/lifecycle/api/HVXAccountSync.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/accounts/registry/RegistryTestSupport.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::registry_test {

// Counts the preferred-account syncs the registry asks for.
class CountingAccountSync final : public ::HVXAccountSync {
 public:
  void synchronizeAccounts() override {}
  void synchronizePreferredAccount() override { ++preferredSyncs; }
  void incomingSyncMessage(const hvx::ValueDictionary&) override {}
  int preferredSyncs = 0;
};

// A registry over a temporary root on the test engine, with a recording daemon, the daemon's
// priority queues, a system monitor of the test's own and two services ("alpha" with a legacy
// domain, and "beta"). Stored accounts are restored by restoreAccount; every account type is
// supported unless `supported` says no.
class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    Instances::installForTesting<::HVXDaemon>(daemon_);
    Instances::installForTesting<::HVXAccountSync>(sync_);
    Instances::installForTesting<::HVXDaemonPriorityQueueController>(core::HVXDaemonPriorityQueueController::shared());
    installMonitor(QLSystemMonitorState{});
  }

  void TearDown() override {
    registry_.reset();
    Instances::resetForTesting();
    platform::SharedPreferenceStore::install(nullptr);
  }

  void installMonitor(const QLSystemMonitorState& state) {
    monitor_ = QLSystemMonitor::create(state, nullptr);
    Instances::installForTesting<QLSystemMonitor>(monitor_);
  }

  std::shared_ptr<accounts::HVXDAccountController> makeRegistry() {
    accounts::HVXDAccountController::Dependencies dependencies;
    dependencies.allServices = [this] { return services_; };
    dependencies.systemSupportsServiceType = [this](const std::optional<std::string>&, int64_t) {
      if (onSupportCheck) onSupportCheck();
      return supported;
    };
    dependencies.newPrimaryAccount = newPrimaryAccount;
    return accounts::HVXDAccountController::create(restoreAccount, dependencies);
  }

  // Creates the registry and loads the stored accounts.
  accounts::HVXDAccountController& loaded() {
    registry_ = makeRegistry();
    registry_->loadStoredAccounts();
    return *registry_;
  }

  std::string domainOf(const std::shared_ptr<HVXDService>& service) const { return service->preferencesDomain(); }

  // Writes a service domain as a fixture: the accounts under their unique IDs and the enabled list.
  static void store(const std::string& domain, const ValueDictionary& accounts, const std::vector<std::string>& enabled) {
    Value::Array list;
    for (const std::string& id : enabled) list.emplace_back(id);
    ValueDictionary values;
    values.set(std::string(kHVXServiceDefaultsAccounts), Value(accounts));
    values.set(std::string(kHVXServiceDefaultsEnabledAccounts), Value(std::move(list)));
    ASSERT_TRUE(QLSetDomainValues(domain, values, {}));
  }

  // The stored accounts of a domain as the disk has them.
  static ValueDictionary storedAccounts(const std::string& domain) {
    QLSyncronizeDomainPreferences(domain);
    return QLGetDomainValueForKey(domain, kHVXServiceDefaultsAccounts)
        .value_or(Value(ValueDictionary()))
        .as<ValueDictionary>()
        .value_or(ValueDictionary());
  }
  static std::vector<std::string> storedEnabled(const std::string& domain) {
    std::vector<std::string> ids;
    std::optional<Value> list = QLGetDomainValueForKey(domain, kHVXServiceDefaultsEnabledAccounts);
    if (list && list->arrayValue()) {
      for (const Value& id : *list->arrayValue()) ids.push_back(id.as<std::string>().value_or("?"));
    }
    return ids;
  }

  std::vector<std::string> uniqueIDs(const ::HVXDAccountController::AccountList& list) const {
    std::vector<std::string> ids;
    for (const auto& account : list) ids.push_back(account->uniqueID());
    return ids;
  }

  // The recorded events as "selector uniqueID" lines (the unique ID of the account the event
  // names), each sent to the clients of the account's service push topic.
  std::vector<std::string> eventLines() const {
    std::vector<std::string> lines;
    for (const auto& event : daemon_->events()) {
      std::string id = "?";
      std::optional<Value::Array> arguments = event.message.get<Value::Array>(kCallArgumentsKey);
      if (arguments && !arguments->empty()) {
        const Value& first = arguments->front();
        id = first.as<std::string>().value_or(first.get<std::string>(kHVXServiceDefaultsUniqueIDKey).value_or("?"));
      }
      EXPECT_EQ(event.audience.broadcaster, "broadcasterForTopicIgnoreServiceListenerMessageContext");
      EXPECT_TRUE(event.audience.ignoreServiceListener);
      lines.push_back(event.selector + " " + id);
    }
    return lines;
  }

  platform::TestEngine engine_;
  test::TemporaryRoot root_;
  std::shared_ptr<RecordingLogSink> log_ = std::make_shared<RecordingLogSink>();
  ScopedLogSink logScope_{log_};
  std::shared_ptr<testing::RecordingDaemon> daemon_ = std::make_shared<testing::RecordingDaemon>();
  std::shared_ptr<CountingAccountSync> sync_ = std::make_shared<CountingAccountSync>();
  std::shared_ptr<QLSystemMonitor> monitor_;
  std::shared_ptr<HVXDService> alpha_ = makeService("alpha", "com.vexlo.test.alpha", std::string("old-alpha"));
  std::shared_ptr<HVXDService> beta_ = makeService("beta", "com.vexlo.test.beta");
  std::vector<std::shared_ptr<HVXDService>> services_{alpha_, beta_};
  bool supported = true;
  std::function<void()> onSupportCheck;
  // How the registry makes its own primary accounts; empty: the account record.
  std::function<std::shared_ptr<::HVXDAccount>(const std::optional<std::string>&, const std::shared_ptr<HVXDService>&,
                                               int64_t, const std::optional<ValueDictionary>&)>
      newPrimaryAccount;
  std::shared_ptr<accounts::HVXDAccountController> registry_;
};

}  // namespace hvx::registry_test
