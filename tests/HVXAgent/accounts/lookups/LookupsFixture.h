#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/Logger.h"
#include "tests/HVXAgent/accounts/registry/RegistryFixture.h"

namespace hvx::lookups_test {

using registry_test::accountInfo;
using registry_test::makeService;
using testing::FakeAccount;

// A loaded, empty registry with three services ("alpha", "beta" and the ad hoc "gamma"), debug
// lines recorded, and helpers that make accounts and check the indexes after each change.
class LookupsFixture : public registry_test::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    services_.push_back(gamma_);
    Logger::shared().setMinimumLevel(LogLevel::Debug);
    loaded();
    daemon_->clear();
  }

  void TearDown() override {
    Logger::shared().setMinimumLevel(LogLevel::Default);
    RegistryFixture::TearDown();
    // Primaries and their ad hoc and linked accounts hold each other.
    for (const auto& account : made_) {
      account->adHocAccountsValue.clear();
      account->primaryAccountValue.reset();
      account->linkedAccountsValue.clear();
    }
  }

  // An account the registry does not know yet; an absent login stores none.
  std::shared_ptr<FakeAccount> make(const std::string& id, const std::shared_ptr<HVXDService>& service, int64_t type,
                                    std::optional<std::string> login = std::nullopt) {
    auto account = std::make_shared<FakeAccount>();
    account->uniqueIDValue = id;
    account->serviceValue = service;
    account->accountTypeValue = type;
    account->loginIDValue = login;
    if (login) account->accountInfoValue = accountInfo(type, *login);
    made_.push_back(account);
    return account;
  }

  // An account added to the indexes directly (not through the primary-account path).
  std::shared_ptr<FakeAccount> add(const std::string& id, const std::shared_ptr<HVXDService>& service, int64_t type,
                                   std::optional<std::string> login = std::nullopt) {
    auto account = make(id, service, type, std::move(login));
    registry_->_addAccount(account);
    return account;
  }

  // An ad hoc account of `primary` on gamma, added to the indexes.
  std::shared_ptr<FakeAccount> addAdHoc(const std::shared_ptr<FakeAccount>& primary, const std::string& id) {
    auto account = make(id, gamma_, primary->accountTypeValue, primary->loginIDValue);
    account->adHoc = true;
    account->primaryAccountValue = primary;
    primary->adHocAccountsValue.push_back(account);
    registry_->_addAccount(account);
    return account;
  }

  // The recorded events since the last call, as "selector uniqueID" lines.
  std::vector<std::string> takeEvents() {
    std::vector<std::string> lines = eventLines();
    daemon_->clear();
    return lines;
  }

  static std::string idOf(const std::shared_ptr<HVXDAccount>& account) { return account ? account->uniqueID() : "none"; }

  // What every index must agree on after any operation: an account is in the list exactly when
  // the unique-ID map holds that object, the thread-safe map holds its service and its service's
  // list names it once; every listed or enabled unique ID names an account in the registry; a
  // service has at most one enabled account of each type; every ad hoc account's primary is in
  // the registry; and an account the registry no longer holds is found nowhere.
  void expectIndexesConsistent() {
    const auto& registry = *registry_;
    const ::HVXDAccountController::AccountList accounts = registry.accounts();
    std::map<std::string, int> listed;
    for (const auto& [serviceIdentifier, ids] : registry.serviceToAccountsMap()) {
      for (const std::string& id : ids) {
        ++listed[id];
        std::shared_ptr<HVXDAccount> account = registry.accountWithUniqueID(id);
        ASSERT_TRUE(account) << id << " is listed under " << serviceIdentifier << " but names no account";
        EXPECT_EQ(account->service()->identifier(), serviceIdentifier) << id;
      }
    }
    for (const auto& account : accounts) {
      const std::string id = account->uniqueID();
      EXPECT_EQ(registry.accountWithUniqueID(id), account) << id;
      EXPECT_EQ(registry.threadSafeServiceWithAccountUniqueID(id), account->service()) << id;
      EXPECT_EQ(listed[id], 1) << id << " must be listed once under its service";
      if (account->isAdHocAccount()) {
        std::shared_ptr<HVXDAccount> primary = account->primaryAccount();
        EXPECT_TRUE(primary && std::find(accounts.begin(), accounts.end(), primary) != accounts.end())
            << id << " is an ad hoc account without its primary";
      }
    }
    EXPECT_EQ(listed.size(), accounts.size());
    std::map<std::pair<const HVXDService*, int64_t>, int> enabledPerServiceAndType;
    for (const std::string& id : registry.enabledAccounts()) {
      std::shared_ptr<HVXDAccount> account = registry.accountWithUniqueID(id);
      ASSERT_TRUE(account) << "enabled " << id << " names no account";
      const std::pair<const HVXDService*, int64_t> serviceAndType(account->service().get(), account->accountType());
      EXPECT_LE(++enabledPerServiceAndType[serviceAndType], 1) << id;
    }
    for (const auto& account : made_) {
      if (std::find(accounts.begin(), accounts.end(), account) != accounts.end()) continue;
      const std::string id = account->uniqueID();
      EXPECT_NE(registry.accountWithUniqueID(id), account) << id;
      EXPECT_FALSE(registry.threadSafeServiceWithAccountUniqueID(id)) << id;
      EXPECT_FALSE(registry.isEnabledAccount(id)) << id;
    }
  }

  std::shared_ptr<HVXDService> gamma_ = makeService("gamma", "com.vexlo.test.gamma", std::nullopt, 5);
  std::vector<std::shared_ptr<FakeAccount>> made_;
};

}  // namespace hvx::lookups_test
