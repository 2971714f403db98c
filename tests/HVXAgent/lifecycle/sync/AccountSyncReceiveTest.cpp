// What the paired device sends this device: a service's accounts to reconcile with the local
// ones, and its preferred account's display name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/HVXAgent/lifecycle/sync/AccountSyncFixture.h"

namespace account_sync_test {
namespace {

using record_test::aliasEntry;

// Adds readers for the traces a received message leaves: the recorded side calls, the events sent
// to clients, and the accounts in the registry.
class AccountSyncReceiveTest : public AccountSyncFixture {
 protected:
  std::vector<std::string> callsNamed(const std::string& operation) const {
    std::vector<std::string> ids;
    for (const std::string& call : side_->calls) {
      // Searching backwards from position 0 makes this a prefix test. The added space keeps longer
      // operation names out: for "registerAccount", the call "registerAccount M1" gives "M1",
      // while "unregisterAccount M1" does not match.
      if (call.rfind(operation + " ", 0) == 0) ids.push_back(call.substr(operation.size() + 1));
    }
    return ids;
  }
  std::shared_ptr<HVXDAccount> only(const std::string& serviceID, int64_t type) const {
    std::shared_ptr<HVXDAccount> found;
    for (const auto& account : registry->accountsOnService(catalogue_->serviceWithIdentifier(serviceID))) {
      if (account->accountType() != type) continue;
      // A second match fails the test but does not stop it, and the later account is returned.
      // With no match the result is null, which tests use to show that an account was not made.
      EXPECT_FALSE(found) << "more than one account of type " << type << " on " << serviceID;
      found = account;
    }
    return found;
  }
  // The unique IDs the clients heard disabled, in order.
  std::vector<std::string> disabledEvents() const {
    std::vector<std::string> ids;
    for (const auto& event : daemon_->events()) {
      if (event.selector != "accountDisabled:onService:") continue;
      const Value::Array arguments = event.message.get<Value::Array>(hvx::kCallArgumentsKey).value_or(Value::Array());
      // The "?" keeps an event whose first argument is missing or not a string in the list, so it
      // breaks a comparison and does not vanish unnoticed.
      ids.push_back(arguments.empty() ? "?" : arguments[0].as<std::string>().value_or("?"));
    }
    return ids;
  }
  // A missing key and a value that is not an array both read as an empty array, so a test
  // expecting entries fails on the comparison and not on an access.
  static Value::Array arrayIn(const std::shared_ptr<HVXDAccount>& account, std::string_view key) {
    return Value(account->accountInfo()).get<Value::Array>(key).value_or(Value::Array());
  }
};

// Most of the cases carry an empty account list for messaging. Were such a message taken as
// command 1, both stored accounts would be disabled and lose their "+", so comparing with `before`
// shows that it was dropped.
TEST_F(AccountSyncReceiveTest, MessagesWithoutAUsableCommandAreDropped) {
  stored("M1", kMessaging, 1, "ok@example.com");
  stored("M0", kMessaging, 0, "+15550001");
  const std::vector<std::string> before = accountsOn(kMessaging);
  const Value empty{Value::Array()};
  struct Case {
    const char* name;
    ValueDictionary message;
    const char* logged;
  };
  // The command must be an integer of exactly a known value. 4294967297 is 2^32 + 1, whose low 32
  // bits are 1, so a cut to 32 bits would turn it into command 1. The text "1" and the real 1.0
  // guard against loose conversion in the same way.
  const Case cases[] = {
      {"no command", {{k(HVXAccountSyncKeyService), Value(kMessaging)}, {k(HVXAccountSyncKeyAccountInfo), empty}},
       "is missing sync command"},
      {"command as text", {{k(HVXAccountSyncKeyCommand), Value("1")}, {k(HVXAccountSyncKeyService), Value(kMessaging)},
                           {k(HVXAccountSyncKeyAccountInfo), empty}},
       "unknown command"},
      {"command 1.0 as a real", {{k(HVXAccountSyncKeyCommand), Value(1.0)}, {k(HVXAccountSyncKeyService), Value(kMessaging)},
                                 {k(HVXAccountSyncKeyAccountInfo), empty}},
       "unknown command"},
      {"command 3", {{k(HVXAccountSyncKeyCommand), Value(int64_t{3})}, {k(HVXAccountSyncKeyService), Value(kMessaging)},
                     {k(HVXAccountSyncKeyAccountInfo), empty}},
       "unknown command"},
      {"command 2^32 + 1", {{k(HVXAccountSyncKeyCommand), Value(int64_t{4294967297})},
                            {k(HVXAccountSyncKeyService), Value(kMessaging)}, {k(HVXAccountSyncKeyAccountInfo), empty}},
       "unknown command"},
      {"command -1", {{k(HVXAccountSyncKeyCommand), Value(int64_t{-1})}, {k(HVXAccountSyncKeyService), Value(kMessaging)},
                      {k(HVXAccountSyncKeyAccountInfo), empty}},
       "unknown command"},
      {"preferred account as a list", {{k(HVXAccountSyncKeyCommand), Value(int64_t{2})},
                                       {k(HVXAccountSyncKeyAccountInfo),
                                        Value(Value::Array{Value(ValueDictionary{
                                            {k(kHVXServiceDefaultsDisplayNameKey), Value("ok@example.com")}})})}},
       "Incoming preferred account update message"},
      {"accounts for an unknown service", accountsMessage("com.vexlo.unknown", {}), "We have no accounts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Storing the two accounts already made side calls, so the record is emptied before each
    // message; what is there afterwards comes from that message alone.
    side_->calls.clear();
    sync->incomingSyncMessage(c.message);
    EXPECT_TRUE(log_->containsText(c.logged));
    EXPECT_EQ(accountsOn(kMessaging), before);
    EXPECT_EQ(accountsOn(kCalling), std::vector<std::string>{});
    EXPECT_TRUE(side_->calls.empty()) << ::testing::PrintToString(side_->calls);
  }
}

// An empty list disables accounts but leaves them in the registry: they are still listed, without
// the "+". On the Nimbro service the type 1 account stays enabled and only the type 0 account is
// disabled.
TEST_F(AccountSyncReceiveTest, AnEmptyListDisablesEveryAccountButVexloIDAccountsOnNimbroServices) {
  stored("M1", kMessaging, 1, "ok@example.com");
  stored("M0", kMessaging, 0, "+15550001");
  stored("N1", kNimbro, 1, "nimbro@example.com");
  stored("N0", kNimbro, 0, "+15550002");
  side_->calls.clear();
  sync->incomingSyncMessage(accountsMessage(kMessaging, {}));
  sync->incomingSyncMessage(accountsMessage(kNimbro, {}));
  EXPECT_EQ(accountsOn(kMessaging), (std::vector<std::string>{"ok@example.com/1", "+15550001/0"}));
  EXPECT_EQ(accountsOn(kNimbro), (std::vector<std::string>{"nimbro@example.com/1+", "+15550002/0"}));
  // Each primary account with its ad hoc accounts: M1's messaging ad hoc account goes with it.
  std::vector<std::string> primaries = disabledEvents();
  // The filter keeps IDs of at most two characters, which is the length of those the test stores
  // itself. An account added to this test needs an equally short ID or its event will be filtered
  // out.
  std::erase_if(primaries, [](const std::string& id) { return id.size() > 2; });
  EXPECT_EQ(primaries, (std::vector<std::string>{"M1", "M0", "N0"}));
  EXPECT_EQ(accountsOn(kCalling), std::vector<std::string>{});
  // The calls were cleared after the accounts were stored, so this shows that disabling does not
  // lead to a new registration.
  EXPECT_TRUE(callsNamed("registerAccount").empty());
}

// In contrast to an empty list, a list with entries removes the accounts it does not name, so they
// are no longer listed at all. N0 has type 0 and no matching info, so it goes; N1 is not named
// either but stays, being a type 1 account on a Nimbro service.
TEST_F(AccountSyncReceiveTest, LocalAccountsTheListNoLongerHoldsAreRemovedIgnoringCase) {
  stored("M1", kMessaging, 1, "Kept@Example.com");
  stored("N1", kNimbro, 1, "nimbro@example.com");
  stored("N0", kNimbro, 0, "+15550009");
  // An unregistered info still keeps its account; it is not applied.
  sync->incomingSyncMessage(accountsMessage(kMessaging, {remoteInfo(1, "kept@example.COM", kMessaging, 4)}));
  sync->incomingSyncMessage(accountsMessage(kNimbro, {remoteInfo(1, "other@example.com", kNimbro, 4)}));
  EXPECT_EQ(accountsOn(kMessaging), std::vector<std::string>{"Kept@Example.com/1+"});
  EXPECT_EQ(accountsOn(kNimbro), std::vector<std::string>{"nimbro@example.com/1+"});
  EXPECT_TRUE(log_->containsText("is not registered, ignoring..."));
}

// The display name sits on the calling account while the account that goes is on messaging, so the
// test covers an effect that crosses from one service to the other.
TEST_F(AccountSyncReceiveTest, RemovingAMessagingAccountClearsTheCallerIDServicesDisplayNames) {
  auto calling = stored("C1", kCalling, 1, "caller@example.com", true,
                        {{k(kHVXServiceDefaultsDisplayNameKey), Value("caller@example.com")}});
  stored("M1", kMessaging, 1, "gone@example.com");
  // Checks that the name is there to begin with; without this, the final check would also pass if
  // the name had never been set.
  ASSERT_EQ(calling->displayName(), "caller@example.com");
  sync->incomingSyncMessage(accountsMessage(kMessaging, {remoteInfo(1, "caller@example.com", kCalling, 4)}));
  EXPECT_EQ(accountsOn(kMessaging), std::vector<std::string>{});
  EXPECT_EQ(calling->displayName(), std::nullopt);
}

// One info for messaging yields two accounts because the fixture links messaging to calling. Both
// take the login and are enabled, but the peer's unique ID and its status 5 are not copied.
TEST_F(AccountSyncReceiveTest, ARegisteredAccountInfoBecomesAnAccountWithItsLinkedAccounts) {
  sync->incomingSyncMessage(accountsMessage(kMessaging, {remoteInfo(1, "new@example.com", kMessaging)}));
  auto messaging = only(kMessaging, 1);
  auto calling = only(kCalling, 1);
  // Both pointers are dereferenced below, so the test has to stop here if either is null.
  ASSERT_TRUE(messaging && calling);
  EXPECT_EQ(accountsOn(kMessaging), std::vector<std::string>{"new@example.com/1+"});
  EXPECT_EQ(accountsOn(kCalling), std::vector<std::string>{"new@example.com/1+"});
  // The local accounts keep their own unique IDs and registration state, and register.
  EXPECT_NE(messaging->uniqueID(), "PEER-new@example.com");
  EXPECT_EQ(messaging->registrationStatus(), 0);
  EXPECT_EQ(callsNamed("registerAccount"), (std::vector<std::string>{messaging->uniqueID(), calling->uniqueID()}));

  // Sent again, the same accounts are updated, not made anew.
  side_->calls.clear();
  sync->incomingSyncMessage(accountsMessage(
      kMessaging, {remoteInfo(1, "new@example.com", kMessaging, 5,
                              {{k(kHVXServiceDefaultsDisplayNameKey), Value("new@example.com")}})}));
  // These compare pointers, so they hold only if the registry still has the very same objects; an
  // equal account made anew would fail.
  EXPECT_EQ(only(kMessaging, 1), messaging);
  EXPECT_EQ(only(kCalling, 1), calling);
  EXPECT_EQ(Value(messaging->accountInfo()).get<std::string>(kHVXServiceDefaultsDisplayNameKey), "new@example.com");
}

// The phone number comes from the type 0 info, whose first alias is empty and therefore passed
// over in favour of "+15550123". That number then takes the sentinel's place in both lists of the
// type 1 account, at the same position and, in the alias entries, with the same status 3.
TEST_F(AccountSyncReceiveTest, ThePhoneNumberReplacesTheSentinelAndUpdatesTheLocalAccount) {
  const ValueDictionary accountAliases{
      {k(kHVXServiceDefaultsAliasesKey),
       Value(Value::Array{aliasEntry("a@example.com", 3), aliasEntry("__HVX_SENTINEL_ALIAS__", 3)})},
      {k(kHVXServiceDefaultsVettedAliasesKey), Value(Value::Array{Value("a@example.com"), Value(kHVXServiceDefaultsSentinelAlias)})}};
  const ValueDictionary phoneAliases{
      {k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{aliasEntry("", 3), aliasEntry("+15550123", 3)})}};
  sync->incomingSyncMessage(accountsMessage(kMessaging, {remoteInfo(0, "+15550123", kMessaging, 5, phoneAliases),
                                                         remoteInfo(1, "a@example.com", kMessaging, 5, accountAliases)}));
  auto account = only(kMessaging, 1);
  ASSERT_TRUE(account);
  EXPECT_EQ(arrayIn(account, kHVXServiceDefaultsAliasesKey),
            (Value::Array{aliasEntry("a@example.com", 3), aliasEntry("+15550123", 3)}));
  EXPECT_EQ(arrayIn(account, kHVXServiceDefaultsVettedAliasesKey),
            (Value::Array{Value("a@example.com"), Value("+15550123")}));
  // The phone-number info became this device's Local account, made for it.
  auto local = only(kMessaging, 2);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->isEnabled());
  EXPECT_EQ(local->aliases(), std::vector<std::string>{"+15550123"});
  // The peer's type 0 info must not appear under its own type: it has been turned into the type 2
  // account checked above.
  EXPECT_EQ(only(kMessaging, 0), nullptr);
  EXPECT_TRUE(log_->containsText("Didn't find a local account, setting one up"));
}

// The stored type 2 account is matched although neither it nor the info has a login, and it takes
// over the alias. The pointer comparison shows that it was changed and not replaced.
TEST_F(AccountSyncReceiveTest, AnExistingLocalAccountIsUpdatedInPlace) {
  auto local = stored("L", kMessaging, 2, std::nullopt);
  const ValueDictionary phoneAliases{{k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{aliasEntry("+15550123", 3)})}};
  sync->incomingSyncMessage(accountsMessage(kMessaging, {remoteInfo(0, std::nullopt, kMessaging, 5, phoneAliases)}));
  EXPECT_EQ(only(kMessaging, 2), local);
  EXPECT_EQ(local->aliases(), std::vector<std::string>{"+15550123"});
}

// The phone info in the same message is valid and would by itself produce a type 2 account. The
// empty result shows that one unknown service stops the whole operation, not just its own entry.
TEST_F(AccountSyncReceiveTest, AnAccountInfoOfAnUnknownServiceEndsTheOperation) {
  const ValueDictionary phoneAliases{{k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{aliasEntry("+15550123", 3)})}};
  sync->incomingSyncMessage(accountsMessage(kMessaging, {remoteInfo(1, "a@example.com", "com.vexlo.unknown"),
                                                         remoteInfo(0, "+15550123", kMessaging, 5, phoneAliases)}));
  EXPECT_TRUE(log_->containsText("Couldn't find service that matched com.vexlo.unknown, bailing"));
  EXPECT_EQ(accountsOn(kMessaging), std::vector<std::string>{});
}

// Unlike an unknown service, a type 1 info on a Nimbro service is only skipped, and the phone info
// after it still takes effect.
TEST_F(AccountSyncReceiveTest, AnAccountInfoOfANimbroServiceIsNotMadeButItsPhoneInfoIsApplied) {
  const ValueDictionary phoneAliases{{k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{aliasEntry("+15550123", 3)})}};
  sync->incomingSyncMessage(accountsMessage(kNimbro, {remoteInfo(1, "a@example.com", kNimbro),
                                                      remoteInfo(0, "+15550123", kNimbro, 5, phoneAliases)}));
  // The Local account takes the peer's phone-number login with its aliases.
  EXPECT_EQ(accountsOn(kNimbro), std::vector<std::string>{"+15550123/2+"});
  EXPECT_TRUE(log_->containsText("This is an Nimbro based service, ignoring Vexlo ID account"));
}

TEST_F(AccountSyncReceiveTest, ThePreferredAccountsDisplayNameGoesToTheCallerIDServices) {
  // All three accounts carry the alias that will be sent as the display name. What sets the quiet
  // account apart is therefore its service and not its aliases.
  const ValueDictionary aliases{{k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{aliasEntry("me@example.com", 3)})}};
  auto messaging = stored("M1", kMessaging, 1, "me@example.com", true, aliases);
  auto calling = stored("C1", kCalling, 1, "me2@example.com", true, aliases);
  auto quiet = stored("Q1", kQuiet, 1, "me3@example.com", true, aliases);
  // Passing no value leaves the account info key out of the message, which is a different case
  // from sending an empty dictionary.
  const auto preferred = [](std::optional<Value> info) {
    ValueDictionary message{{k(HVXAccountSyncKeyCommand), Value(int64_t{2})}};
    if (info) message.set(k(HVXAccountSyncKeyAccountInfo), *info);
    return message;
  };
  // Missing info, an empty dictionary, an empty name and a number in place of a name are all
  // unusable. None may set a name, which is checked once after all four have been received.
  for (const ValueDictionary& message :
       {preferred(std::nullopt), preferred(Value(ValueDictionary{})),
        preferred(Value(ValueDictionary{{k(kHVXServiceDefaultsDisplayNameKey), Value("")}})),
        preferred(Value(ValueDictionary{{k(kHVXServiceDefaultsDisplayNameKey), Value(int64_t{7})}}))}) {
    sync->incomingSyncMessage(message);
  }
  EXPECT_EQ(messaging->displayName(), std::nullopt);
  EXPECT_EQ(calling->displayName(), std::nullopt);

  sync->incomingSyncMessage(
      preferred(Value(ValueDictionary{{k(kHVXServiceDefaultsDisplayNameKey), Value("me@example.com")}})));
  EXPECT_EQ(messaging->displayName(), "me@example.com");
  EXPECT_EQ(calling->displayName(), "me@example.com");
  // The quiet service neither syncs nor uses the caller ID, so its account keeps no display name
  // even though the others now have one.
  EXPECT_EQ(quiet->displayName(), std::nullopt);
}

}  // namespace
}  // namespace account_sync_test
