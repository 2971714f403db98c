/*
 * Pins down how a sentinel URI that stands for the user's own address is turned into a real one.
 * For a sender the answer depends on the kind of account; for destinations it is the account's
 * directory handle, or a replacement that the caller supplies. Both spellings of the sentinel must
 * give the same result, and other URIs must come back untouched. A fake account supplies the type,
 * handle, URIs and login from which the answers are picked.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/api/HVXDaemonSelfAlias.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"

namespace {

using hvx::testing::FakeAccount;

const std::string kSentinel(kHVXServiceDefaultsSentinelSelfAlias);
// A second spelling that the tests expect to be treated just like the constant, which shows that
// letter case does not matter.
const std::string kMixedCaseSentinel = "MailTo:__HVX_Sentinel_Self_Alias__";

// Builds an account from the five values the resolution may depend on; an empty optional stands
// for a handle or login the account does not have.
std::shared_ptr<FakeAccount> account(int64_t type, bool byHandle, std::optional<std::string> handle,
                                     std::vector<std::string> uris, std::optional<std::string> login) {
  auto made = std::make_shared<FakeAccount>();
  made->accountTypeValue = type;
  made->registersUsingKSHandle = byHandle;
  made->ksHandleValue = std::move(handle);
  made->urisValue = std::move(uris);
  made->loginIDValue = std::move(login);
  return made;
}

TEST(SelfAliasTest, FromURIOfTheSentinelFollowsTheAccountsKind) {
  struct Case {
    const char* name;
    std::shared_ptr<FakeAccount> account;
    std::optional<std::string> expected;
  };
  // Registering by handle takes precedence: with no handle yet the result is empty, although a URI
  // is available. Otherwise type 2 gives the login, and types 0 and 1 give the URI listed first,
  // so the phone row yields "tel:+15550001" and not the mail address after it.
  const Case cases[] = {
      {"registers by handle", account(1, true, "ks:h", {"mailto:a@example.com"}, "a@example.com"), "ks:h"},
      {"registers by handle, none yet", account(1, true, std::nullopt, {"mailto:a@example.com"}, "a"), std::nullopt},
      {"local account", account(2, false, "ks:h", {"tel:+15550001"}, "local-login"), "local-login"},
      {"phone number", account(0, false, "ks:h", {"tel:+15550001", "mailto:a@example.com"}, "x"), "tel:+15550001"},
      {"account-based", account(1, false, "ks:h", {"mailto:a@example.com"}, "x"), "mailto:a@example.com"},
      {"no URIs", account(0, false, "ks:h", {}, "x"), std::nullopt},
      {"no account", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HVXDaemonFromURIResolvingSelfAlias(kSentinel, c.account.get()), c.expected);
    EXPECT_EQ(HVXDaemonFromURIResolvingSelfAlias(kMixedCaseSentinel, c.account.get()), c.expected);
  }
}

TEST(SelfAliasTest, OtherURIsPassUnchanged) {
  auto phone = account(0, false, "ks:h", {"tel:+15550001"}, "x");
  // One character longer than the sentinel, so a comparison by prefix would wrongly match it.
  const std::string near = "mailto:__hvx_sentinel_self_alias__x";
  // The empty string is a valid input too and comes back empty, with or without an account.
  for (const std::string& uri : {std::string("tel:+15550002"), near, std::string()}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(HVXDaemonFromURIResolvingSelfAlias(uri, phone.get()), uri);
    EXPECT_EQ(HVXDaemonFromURIResolvingSelfAlias(uri, nullptr), uri);
    EXPECT_EQ(HVXDaemonURIResolvingSelfAlias(uri, phone.get()), uri);
    EXPECT_EQ(HVXDaemonURIReplacingSelfAlias(uri, "tel:+1"), uri);
  }
}

TEST(SelfAliasTest, DestinationsResolveTheSentinelToTheDirectoryHandle) {
  auto withHandle = account(0, false, "ks:h", {"tel:+15550001"}, "x");
  auto withoutHandle = account(0, false, std::nullopt, {"tel:+15550001"}, "x");
  const std::vector<std::string> destinations = {"tel:+15550002", kSentinel, kMixedCaseSentinel, "mailto:b@example.com"};
  // Positions and repeats are kept: two sentinels among four destinations become two copies of
  // "ks:h" in the same places.
  EXPECT_EQ(HVXDaemonURIsResolvingSelfAlias(destinations, withHandle.get()),
            (std::vector<std::string>{"tel:+15550002", "ks:h", "ks:h", "mailto:b@example.com"}));
  // The directory handle is what the sentinel means, even for an account that registers by
  // URI; without one the sentinel names nothing and is left out.
  EXPECT_EQ(HVXDaemonURIsResolvingSelfAlias(destinations, withoutHandle.get()),
            (std::vector<std::string>{"tel:+15550002", "mailto:b@example.com"}));
  // A null account gives the same list as an account without a handle: both sentinels are left out
  // and the two real addresses stay.
  EXPECT_EQ(HVXDaemonURIsResolvingSelfAlias(destinations, nullptr),
            (std::vector<std::string>{"tel:+15550002", "mailto:b@example.com"}));
}

TEST(SelfAliasTest, ReplacingPutsTheReplacementForEverySentinel) {
  const std::vector<std::string> destinations = {kSentinel, "tel:+15550002", kMixedCaseSentinel};
  EXPECT_EQ(HVXDaemonURIsReplacingSelfAlias(destinations, "mailto:me@example.com"),
            (std::vector<std::string>{"mailto:me@example.com", "tel:+15550002", "mailto:me@example.com"}));
  EXPECT_EQ(HVXDaemonURIsReplacingSelfAlias({}, "mailto:me@example.com"), std::vector<std::string>{});
}

}  // namespace
