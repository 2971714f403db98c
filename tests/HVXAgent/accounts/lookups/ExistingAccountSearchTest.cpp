/*
 * Checks the registry's search for an existing account by service, type and login: which account
 * it returns, and which duplicates it deletes on the way. Each table row becomes one test whose
 * logins turn into accounts S0, S1 and so on. The search's log lines reveal the verdict on each
 * account, and those verdicts then predict the returned ID, the accounts left and the removal
 * events. A separate test deletes an enabled duplicate that has an ad hoc account.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/HVXAgent/accounts/lookups/LookupsFixture.h"

namespace hvx::lookups_test {
namespace {

// What the search does with each account of the service and type, in order: keep it (the one
// returned), or delete it after logging it as extra, mismatched or both.
enum class Verdict { Keep, Extra, Mismatched, Both };

// The verdicts run parallel to the logins and are indexed by the same position, so a row needs
// exactly one verdict per login. An absent login makes an account that stores none; an absent
// wanted login searches without one.
struct SearchCase {
  const char* name;
  int64_t type;
  std::vector<std::optional<std::string>> logins;
  std::optional<std::string> wanted;
  std::vector<Verdict> verdicts;
};

// Cases print by name.
inline void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

using V = Verdict;
const SearchCase kSearchCases[] = {
    {"FirstMatchKeptLaterOnesDeleted", 1, {"a@x.com", "b@x.com", "a@x.com"}, "a@x.com", {V::Keep, V::Both, V::Extra}},
    {"SecondOfTwoIsBothExtraAndMismatched", 1, {"a@x.com", "b@x.com"}, "a@x.com", {V::Keep, V::Both}},
    {"MatchAfterAMismatchIsStillChosen", 1, {"b@x.com", "a@x.com"}, "a@x.com", {V::Mismatched, V::Keep}},
    {"LoginsCompareIgnoringCase", 1, {"A@X.com"}, "a@x.com", {V::Keep}},
    {"NoMatchDeletesEverything", 0, {"+15550002"}, "+15550001", {V::Mismatched}},
    {"AbsentLoginMatchesEmptyAndAbsent", 1, {std::nullopt, "", "a@x.com"}, std::nullopt, {V::Keep, V::Extra, V::Both}},
    {"LocalAccountsIgnoreTheLogin", 2, {"a@x.com", "b@x.com", std::nullopt}, "z@x.com", {V::Keep, V::Extra, V::Extra}},
};

class ExistingAccountSearchTest : public LookupsFixture, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(ExistingAccountSearchTest, KeepsOneAccountPerServiceTypeAndLogin) {
  const SearchCase& c = GetParam();
  std::vector<std::shared_ptr<FakeAccount>> candidates;
  for (size_t i = 0; i < c.logins.size(); ++i) {
    candidates.push_back(add("S" + std::to_string(i), alpha_, c.type, c.logins[i]));
  }
  // Bystanders: another type on the same service, the same type on another service.
  add("T", alpha_, c.type == 1 ? 0 : 1, "a@x.com");
  add("U", beta_, c.type, "b@x.com");
  // Adding accounts may leave events and log lines behind; both are dropped so that what follows
  // comes from the search alone.
  takeEvents();
  log_->clear();

  std::shared_ptr<HVXDAccount> existing = registry_->existingAccountOnServiceWithTypeLoginID(alpha_, c.type, c.wanted);
  expectIndexesConsistent();

  std::string kept = "none";
  std::vector<std::string> remaining;
  std::vector<std::string> removedEvents;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string small = candidates[i]->smallDescription();
    const bool extra = log_->containsText("  => Found **extra** account " + small + ", deleting...");
    const bool mismatched = log_->containsText("  => Found **mismatched** account " + small + " ID ");
    const Verdict verdict = extra && mismatched ? V::Both : extra ? V::Extra : mismatched ? V::Mismatched : V::Keep;
    EXPECT_EQ(verdict, c.verdicts[i]) << small;
    if (verdict == V::Keep) {
      kept = candidates[i]->uniqueID();
      remaining.push_back(kept);
    } else {
      removedEvents.push_back("accountRemoved: " + candidates[i]->uniqueID());
    }
  }
  EXPECT_EQ(idOf(existing), kept);
  remaining.push_back("T");
  remaining.push_back("U");
  EXPECT_EQ(uniqueIDs(registry_->accounts()), remaining);
  EXPECT_EQ(takeEvents(), removedEvents) << "each deleted once, in order";
}

INSTANTIATE_TEST_SUITE_P(Cases, ExistingAccountSearchTest, ::testing::ValuesIn(kSearchCases),
                         [](const ::testing::TestParamInfo<SearchCase>& testInfo) { return testInfo.param.name; });

class ExistingAccountDeletionTest : public LookupsFixture {};

// A deleted duplicate is disabled before it goes, and takes its ad hoc accounts with it.
TEST_F(ExistingAccountDeletionTest, DuplicatesGoWithTheirAdHocAccounts) {
  // K is added before X with the same login, so K is the first match and stays.
  add("K", alpha_, 1, "a@x.com");
  auto duplicate = add("X", alpha_, 1, "a@x.com");
  auto adHoc = addAdHoc(duplicate, "XH");
  // Both accounts are enabled so that their deletion has to send a disable event as well as a
  // removal event.
  registry_->_enableAccountWithUniqueID("X");
  registry_->_enableAccountWithUniqueID("XH");
  takeEvents();

  EXPECT_EQ(idOf(registry_->existingAccountOnServiceWithTypeLoginID(alpha_, 1, std::string("a@x.com"))), "K");
  expectIndexesConsistent();
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"accountDisabled:onService: X", "accountRemoved: X",
                                                    "accountDisabled:onService: XH", "accountRemoved: XH"}));
  EXPECT_EQ(uniqueIDs(registry_->accounts()), (std::vector<std::string>{"K"}));
  // A null service finds no account, even though K still has this type and login.
  EXPECT_FALSE(registry_->existingAccountOnServiceWithTypeLoginID(nullptr, 1, std::string("a@x.com")));
}

}  // namespace
}  // namespace hvx::lookups_test
