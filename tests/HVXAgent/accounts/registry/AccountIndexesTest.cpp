#include "HVXAgent/accounts/AccountIndexes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/HVXAgent/accounts/registry/RegistryTestSupport.h"

namespace hvx::registry_test {
namespace {

using Ids = std::vector<std::string>;

class AccountIndexesTest : public ::testing::Test {
 protected:
  std::shared_ptr<::HVXDAccount> make(const std::string& id, const std::shared_ptr<HVXDService>& service) {
    return restoreAccount(accountInfo(1, id + "@example.com"), service, id);
  }

  accounts::AccountIndexes indexes_;
  std::shared_ptr<HVXDService> alpha_ = makeService("alpha", "com.vexlo.test.alpha");
  std::shared_ptr<HVXDService> beta_ = makeService("beta", "com.vexlo.test.beta");
};

// Between unlist and forget an account is out of the list but still found by its unique ID,
// which is what lets the registry disable it (and name it in the event) while it goes.
TEST_F(AccountIndexesTest, AnUnlistedAccountIsFoundUntilForgotten) {
  auto a = make("A", alpha_);
  auto b = make("B", alpha_);
  indexes_.index(a, "alpha");
  indexes_.index(b, "alpha");

  EXPECT_TRUE(indexes_.unlist(a));
  EXPECT_FALSE(indexes_.unlist(a)) << "a second unlist finds nothing";
  EXPECT_FALSE(indexes_.contains(a));
  EXPECT_EQ(indexes_.accounts(), (std::vector<std::shared_ptr<::HVXDAccount>>{b}));
  EXPECT_EQ(indexes_.accountWithUniqueID("A"), a);
  EXPECT_EQ(indexes_.threadSafeServiceWithAccountUniqueID("A"), alpha_);
  EXPECT_EQ(indexes_.uniqueIDsOfService("alpha"), (Ids{"A", "B"}));

  indexes_.forget("A", "alpha");
  EXPECT_FALSE(indexes_.accountWithUniqueID("A"));
  EXPECT_FALSE(indexes_.threadSafeServiceWithAccountUniqueID("A"));
  EXPECT_EQ(indexes_.uniqueIDsOfService("alpha"), (Ids{"B"}));
}

// A service's list is replaced on each change, so a copy taken earlier never changes under its
// reader; removing takes out every occurrence, and a service once listed keeps an empty list.
TEST_F(AccountIndexesTest, ServiceListsAreReplacedNotChanged) {
  indexes_.addToService("A", "alpha");
  indexes_.addToService("A", "alpha");
  indexes_.addToService("C", "beta");
  const std::map<std::string, Ids> before = indexes_.serviceToAccountsMap();
  indexes_.removeFromService("A", "alpha");
  indexes_.addToService("", "alpha");
  indexes_.addToService("D", "");

  EXPECT_EQ(before, (std::map<std::string, Ids>{{"alpha", {"A", "A"}}, {"beta", {"C"}}}));
  EXPECT_EQ(indexes_.uniqueIDsOfService("alpha"), Ids{});
  EXPECT_EQ(indexes_.uniqueIDsOfService("gamma"), std::nullopt);
  EXPECT_EQ(indexes_.serviceToAccountsMap(), (std::map<std::string, Ids>{{"alpha", {}}, {"beta", {"C"}}}));
}

TEST_F(AccountIndexesTest, TheEnabledSetSaysWhetherAMarkChangedIt) {
  EXPECT_TRUE(indexes_.markEnabled("B"));
  EXPECT_FALSE(indexes_.markEnabled("B"));
  EXPECT_TRUE(indexes_.markEnabled("A"));
  EXPECT_EQ(Ids(indexes_.enabledUniqueIDs().begin(), indexes_.enabledUniqueIDs().end()), (Ids{"A", "B"}));
  EXPECT_TRUE(indexes_.markDisabled("A"));
  EXPECT_FALSE(indexes_.markDisabled("A"));
  EXPECT_FALSE(indexes_.isEnabled("A"));
  EXPECT_TRUE(indexes_.isEnabled("B"));
  EXPECT_FALSE(indexes_.isEnabled("b")) << "unique IDs compare exactly";
  indexes_.clearEnabled();
  EXPECT_TRUE(indexes_.enabledUniqueIDs().empty());
}

}  // namespace
}  // namespace hvx::registry_test
