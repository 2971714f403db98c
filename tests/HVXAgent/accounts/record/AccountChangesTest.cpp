/*
 * Drives writes to an account's stored settings and checks what is stored, what clients hear, how
 * often the registry saves and which related accounts change too. A write that changes something
 * sends the events of its keys at once and opens a two-second window, at whose end one
 * accountInfoChanged event goes out. Time moves only through engine_.advance, so the tests decide
 * when a window ends. Writes pass from a primary to its ad hoc accounts, while updates from
 * outside are filtered first and also reach linked accounts. The last tests cover setup handlers
 * and what the log may print.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "tests/HVXAgent/accounts/record/AccountFixture.h"

namespace record_test {
namespace {

class AccountChangesTest : public AccountFixture {
 protected:
  // The baseline for most tests: type 1, one alias equal to the login, and registration status 1.
  // Writing these same values back is no change, so a test that expects events has to write
  // something different or a removal.
  std::shared_ptr<Account> messagingAccount(const std::string& uniqueID = "A") {
    return add(uniqueID, kMessaging, 1, "someone@example.com",
               {{k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{aliasEntry("someone@example.com")})},
                {k(kHVXServiceDefaultsRegistrationInfoKey), registrationInfo(1)}});
  }

  std::vector<std::string> selectors() const {
    std::vector<std::string> found;
    for (const auto& event : accountEvents()) found.push_back(event.selector);
    return found;
  }
};

// Stored values written back, and an empty write, must leave no trace: no event, no open window
// and no save.
TEST_F(AccountChangesTest, WriteOfTheStoredValuesDoesNothing) {
  auto account = messagingAccount();
  account->writeAccountDefaults({{k(kHVXServiceDefaultsRegistrationInfoKey), registrationInfo(1)},
                                 {k(kHVXServiceDefaultsLoginAsKey), Value("someone@example.com")}});
  account->writeAccountDefaults({});
  // Ten seconds is well past the two-second window, so a coalesced event scheduled by mistake
  // would have shown up by now.
  engine_.advance(10.0);
  EXPECT_TRUE(daemon_->events().empty());
  EXPECT_FALSE(account->pendingAccountInfoBroadcast());
  EXPECT_EQ(registry_->saves, 0);
}

TEST_F(AccountChangesTest, EachKeyWithAnEventReachesItsAudience) {
  struct Case {
    std::string_view key;
    Value value;
    const char* selector;  // null: no event of its own
    const char* broadcaster;
  };
  const Case cases[] = {
      {kHVXServiceDefaultsRegistrationInfoKey, registrationInfo(5), "account:registrationStatusInfoChanged:",
       "broadcasterForTopicMessageContext"},
      {kHVXServiceDefaultsAliasesKey, Value(Value::Array{aliasEntry("b@example.com")}), "account:aliasesChanged:",
       "broadcasterForTopicMessageContext"},
      {kHVXServiceDefaultsVettedAliasesKey, Value(Value::Array{Value("b@example.com")}),
       "account:vettedAliasesChanged:", "registrationBroadcasterForTopicMessageContext"},
      {kHVXServiceDefaultsProfileKey, Value(ValueDictionary{{"RegionID", Value("R:US")}}), "account:profileChanged:",
       "registrationBroadcasterForTopicMessageContext"},
      {kHVXServiceDefaultsLoginAsKey, Value("other@example.com"), "account:loginChanged:",
       "registrationBroadcasterForTopicMessageContext"},
      {kHVXServiceDefaultsDisplayNameKey, Value("someone@example.com"), "account:displayNameChanged:",
       "registrationBroadcasterForTopicMessageContext"},
      {kHVXServiceDefaultsAuthorizationIDKey, Value("D:1"), nullptr, nullptr},
      {kHVXServiceDefaultsUserDisabled, Value(true), nullptr, nullptr},
      {kHVXServiceDefaultsServerHostKey, Value("host"), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    // Each case builds a new account with the same ID "A", so the previous one has to leave the
    // registry first and its events must be forgotten.
    registry_->list.clear();
    daemon_->clear();
    auto account = messagingAccount();
    account->writeAccountDefaults({{k(c.key), c.value}});
    auto events = accountEvents();
    // Time has not moved since the write, so the coalesced accountInfoChanged event is not among
    // these; only the key's own event can be.
    ASSERT_EQ(events.size(), c.selector ? 1u : 0u);
    if (c.selector) {
      EXPECT_EQ(events[0].selector, c.selector);
      EXPECT_EQ(events[0].broadcaster, c.broadcaster);
      EXPECT_EQ(events[0].topic, kMessaging);
      EXPECT_EQ(events[0].uniqueID, "A");
      EXPECT_EQ(events[0].value, c.value);
    }
    // A key that is not stored compares as a null value, so a lost write fails the check instead
    // of dereferencing a null pointer.
    EXPECT_EQ(account->accountInfo().find(c.key) ? *account->accountInfo().find(c.key) : Value(), c.value);
    EXPECT_TRUE(account->pendingAccountInfoBroadcast());  // every key reaches clients with the coalesced event
    // Ends the window inside this case, so its event is recorded before the next case clears the
    // list.
    engine_.advance(2.0);
  }
}

// One changed key makes the whole write count as a change, so the unchanged aliases are announced
// too. The login comes first in the write but second in the events, because the order is that of
// the account's own key table.
TEST_F(AccountChangesTest, EveryKeyOfAChangingWriteIsBroadcastInTableOrder) {
  auto account = messagingAccount();
  // The aliases repeat the stored list, the login changes.
  account->writeAccountDefaults({{k(kHVXServiceDefaultsLoginAsKey), Value("other@example.com")},
                                 {k(kHVXServiceDefaultsAliasesKey),
                                  Value(Value::Array{aliasEntry("someone@example.com")})}});
  EXPECT_EQ(selectors(), (std::vector<std::string>{"account:aliasesChanged:", "account:loginChanged:"}));
}

TEST_F(AccountChangesTest, RemovalMarkersRemoveTheKeyAndTravelAsNullOrEmpty) {
  // The marker is what the test writes and sent is what the event should carry. They differ only
  // for the empty-string aliases, which go out as null.
  struct Case {
    const char* what;
    std::string_view key;
    Value marker;
    const char* selector;
    Value sent;
  };
  const Case cases[] = {
      {"null display name", kHVXServiceDefaultsDisplayNameKey, Value(), "account:displayNameChanged:", Value()},
      {"empty display name", kHVXServiceDefaultsDisplayNameKey, Value(""), "account:displayNameChanged:", Value("")},
      {"null aliases", kHVXServiceDefaultsAliasesKey, Value(), "account:aliasesChanged:", Value()},
      // An aliases event carries a list: the empty string has no list form and travels as null.
      {"empty-string aliases", kHVXServiceDefaultsAliasesKey, Value(""), "account:aliasesChanged:", Value()},
      {"null registration info", kHVXServiceDefaultsRegistrationInfoKey, Value(),
       "account:registrationStatusInfoChanged:", Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry_->list.clear();
    daemon_->clear();
    // All three keys under test are stored beforehand, so the check that the key is gone
    // afterwards proves a real removal.
    auto account = add("A", kMessaging, 1, "someone@example.com",
                       {{k(kHVXServiceDefaultsDisplayNameKey), Value("someone@example.com")},
                        {k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{aliasEntry("someone@example.com")})},
                        {k(kHVXServiceDefaultsRegistrationInfoKey), registrationInfo(5)}});
    account->writeAccountDefaults({{k(c.key), c.marker}});
    EXPECT_FALSE(account->accountInfo().contains(c.key));
    auto events = eventsNamed(c.selector);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value, c.sent);
    engine_.advance(2.0);
  }
}

// A removal is not compared with what is stored: a null for a display name that was never there
// still sends its event and saves. Repeating a removal therefore repeats its effects, unlike
// repeating a stored value.
TEST_F(AccountChangesTest, RemovingAMissingKeyStillCountsAsAChange) {
  auto account = messagingAccount();
  account->writeAccountDefaults({{k(kHVXServiceDefaultsDisplayNameKey), Value()}});
  EXPECT_EQ(eventsNamed("account:displayNameChanged:").size(), 1u);
  EXPECT_EQ(registry_->saves, 1);
}

TEST_F(AccountChangesTest, WritesToAnAccountBeingRemovedAreRefusedEvenForced) {
  auto account = messagingAccount();
  account->setIsBeingRemoved(true);
  // The force flag does not get past the removal check, so the forced and the plain write are both
  // dropped: the login stays, nothing is sent and nothing is saved.
  account->_writeAccountDefaultsForce({{k(kHVXServiceDefaultsLoginAsKey), Value("x@example.com")}}, true);
  account->writeAccountDefaults({{k(kHVXServiceDefaultsLoginAsKey), Value("x@example.com")}});
  engine_.advance(5.0);
  EXPECT_EQ(account->loginID(), "someone@example.com");
  EXPECT_TRUE(daemon_->events().empty());
  EXPECT_EQ(registry_->saves, 0);
  EXPECT_TRUE(log_->containsText("returning because duringInit 0 isBeingRemoved 1"));
}

// The first write starts the window and later ones join it without extending it. With writes at 0
// and 1 second, nothing has gone out at 1.999 and the event arrives at 2.0; a window restarted by
// the second write would end at 3.0.
TEST_F(AccountChangesTest, WritesWithinTwoSecondsGiveOneAccountInfoEventWithBothChanges) {
  auto account = messagingAccount();
  account->writeAccountDefaults({{k(kHVXServiceDefaultsAuthorizationIDKey), Value("D:1")}});
  engine_.advance(1.0);
  account->writeAccountDefaults({{k(kHVXServiceDefaultsUserDisabled), Value(true)}});
  engine_.advance(0.999);
  EXPECT_TRUE(eventsNamed("account:accountInfoChanged:").empty());
  engine_.advance(0.001);  // two seconds after the first write
  auto events = eventsNamed("account:accountInfoChanged:");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].broadcaster, "broadcasterForTopicIgnoreServiceListenerMessageContext");
  EXPECT_EQ(events[0].topic, kMessaging);
  EXPECT_EQ(events[0].uniqueID, "A");
  // The event carries the full setup info rather than the keys of one write, which is how both
  // changes fit in a single event.
  EXPECT_EQ(events[0].value, Value(account->accountSetupInfo()));
  EXPECT_EQ(events[0].value.get<std::string>(kHVXServiceDefaultsAuthorizationIDKey), "D:1");
  EXPECT_EQ(events[0].value.get<bool>(kHVXServiceDefaultsUserDisabled), true);
  EXPECT_TRUE(daemon_->events().back().audience.ignoreServiceListener);
  EXPECT_FALSE(account->pendingAccountInfoBroadcast());
  // Only the event is coalesced; each of the two writes saves by itself.
  EXPECT_EQ(registry_->saves, 2);

  // Without a new write the window does not open again, so the count stays at one however long the
  // wait.
  engine_.advance(10.0);
  EXPECT_EQ(eventsNamed("account:accountInfoChanged:").size(), 1u);
  account->setIsUserDisabled(false);  // a later write opens a new window
  engine_.advance(2.0);
  EXPECT_EQ(eventsNamed("account:accountInfoChanged:").size(), 2u);
}

TEST_F(AccountChangesTest, CleanupCancelsThePendingAccountInfoEvent) {
  auto account = messagingAccount();
  account->writeAccountDefaults({{k(kHVXServiceDefaultsAuthorizationIDKey), Value("D:1")}});
  // The write has opened a window, and cleanup has to cancel it: waiting past its end must bring
  // no event.
  account->cleanupAccount();
  engine_.advance(5.0);
  EXPECT_TRUE(eventsNamed("account:accountInfoChanged:").empty());
}

TEST_F(AccountChangesTest, AccountReleasedWithAPendingEventSendsNothing) {
  {
    auto account = messagingAccount();
    account->writeAccountDefaults({{k(kHVXServiceDefaultsAuthorizationIDKey), Value("D:1")}});
    // Emptying the registry list and then leaving the scope drops the registry's and the test's
    // references while the window is still open. The timer must cope with an account that is gone
    // by the time it fires.
    registry_->list.clear();
  }
  engine_.advance(5.0);
  EXPECT_TRUE(eventsNamed("account:accountInfoChanged:").empty());
}

TEST_F(AccountChangesTest, NoProxyNoEventButTheWriteStands) {
  auto account = messagingAccount();
  // Refused broadcasts affect only the events. The new login is still stored and saved, and the
  // window still closes after two seconds, so the pending flag does not stay set.
  daemon_->setRefusesBroadcasts(true);
  account->writeAccountDefaults({{k(kHVXServiceDefaultsLoginAsKey), Value("x@example.com")}});
  engine_.advance(2.0);
  EXPECT_TRUE(daemon_->events().empty());
  EXPECT_EQ(account->loginID(), "x@example.com");
  EXPECT_FALSE(account->pendingAccountInfoBroadcast());
  EXPECT_EQ(registry_->saves, 1);
}

TEST_F(AccountChangesTest, WriteToAPrimaryAccountReachesItsAdHocAccountsWhoKeepTheirIdentity) {
  auto primary = messagingAccount("P");
  auto adHoc = addAdHoc("H", kMessagingAdHoc, 1, "someone@example.com", "P");
  // Only the display name should reach H. The service name and push topic are in the same write to
  // show that they are held back; copied over, they would give H the identity of its primary's
  // service.
  primary->writeAccountDefaults({{k(kHVXServiceDefaultsDisplayNameKey), Value("someone@example.com")},
                                 {k(kHVXServiceDefaultsServiceNameKey), Value(kMessaging)},
                                 {k(kHVXServiceDefaultsPushTopicKey), Value(kMessaging)}});
  EXPECT_EQ(adHoc->displayName(), "someone@example.com");
  ValueDictionary info = adHoc->accountInfo();
  EXPECT_EQ(info.find(kHVXServiceDefaultsServiceNameKey)->as<std::string>(), kMessagingAdHoc);
  EXPECT_EQ(info.find(kHVXServiceDefaultsPushTopicKey)->as<std::string>(), kMessagingAdHoc);
  EXPECT_EQ(info.find(kHVXServiceDefaultsPrimaryServiceNameKey)->as<std::string>(), kMessaging);
  EXPECT_EQ(info.find(kHVXServiceDefaultsPrimaryAccountKey)->as<std::string>(), "P");

  // The ad hoc account's clients hear the event once through the primary's write, once through
  // their own; the primary's clients once.
  std::vector<std::string> heard;
  // Pairing the ID with the topic shows which account an event is about and whose clients hear it.
  for (const auto& event : eventsNamed("account:displayNameChanged:")) heard.push_back(event.uniqueID + "@" + event.topic);
  EXPECT_EQ(heard, (std::vector<std::string>{"P@" + std::string(kMessaging), "H@" + std::string(kMessagingAdHoc),
                                             "H@" + std::string(kMessagingAdHoc)}));
  engine_.advance(2.0);
  EXPECT_EQ(eventsNamed("account:accountInfoChanged:").size(), 2u);  // one per account

  // Removals copied from the primary leave the ad hoc account's identity as it was.
  primary->writeAccountDefaults({{k(kHVXServiceDefaultsPrimaryServiceNameKey), Value("")},
                                 {k(kHVXServiceDefaultsPrimaryAccountKey), Value()},
                                 {k(kHVXServiceDefaultsDisplayNameKey), Value()}});
  // The display name is removed in the same write as the identity keys, so its absence on H proves
  // that the write did arrive and that the identity keys were left out on purpose.
  EXPECT_FALSE(adHoc->displayName());
  EXPECT_TRUE(adHoc->isAdHocAccount());
  EXPECT_EQ(adHoc->primaryAccount(), primary);
  EXPECT_EQ(adHoc->primaryServiceName(), kMessaging);
}

// Messaging and calling list each other as ad hoc services here, so their accounts are each
// other's ad hoc accounts: a removal, which always counts as a change, must not go round.
class AdHocCycleTest : public AccountChangesTest {
 protected:
  void SetUp() override {
    AccountChangesTest::SetUp();
    writeService(kMessaging, {{k(HVXServicePropertyAdHocServiceType), Value(7)}});
    writeService(kCalling, {{k(HVXServicePropertyAdHocServiceType), Value(3)}});
    // The controller is created only after both service definitions are written, and then replaces
    // the installed one, so lookups see the two services pointing at each other.
    catalogue_ = hvx::core::HVXDServiceController::create();
    hvx::Instances::installForTesting<HVXDServiceController>(catalogue_);
  }
};

TEST_F(AdHocCycleTest, RemovalAcrossAnAdHocCycleEnds) {
  ValueDictionary stored{{k(kHVXServiceDefaultsAccountTypeKey), Value(1)},
                         {k(kHVXServiceDefaultsLoginAsKey), Value("someone@example.com")}};
  auto messaging = load(stored, kMessaging, "M");
  auto calling = load(stored, kCalling, "C");
  registry_->add(messaging);
  registry_->add(calling);
  // Confirms the cycle exists in both directions. Without it the removal would have nowhere to go
  // round and the test would pass without proving anything.
  ASSERT_EQ(messaging->adHocAccounts().size(), 1u);
  ASSERT_EQ(calling->adHocAccounts().size(), 1u);
  // The removal goes from M to C, and C has M as its own ad hoc account. Since a removal counts as
  // a change even when the key is missing, comparing values cannot stop it; M has to refuse the
  // second visit.
  messaging->writeAccountDefaults({{k(kHVXServiceDefaultsDisplayNameKey), Value()}});
  EXPECT_EQ(registry_->saves, 2);  // each account wrote once
}

TEST_F(AccountChangesTest, UpdateTurnsAliasDifferencesIntoAliasOperationsAndWritesTheRest) {
  auto account = messagingAccount();
  auto record = HVXVexloRegistration::init();
  record->addCandidateEmail("a@example.com");
  record->addCandidateEmail("b@example.com");
  account->setRegistration(record);
  struct Case {
    const char* what;
    std::vector<std::string> wanted;
    std::vector<std::string> removed, added;
  };
  const Case cases[] = {
      {"one gone, one new", {"b@example.com", "c@example.com"}, {"a@example.com"}, {"c@example.com"}},
      {"the same aliases", {"b@example.com", "a@example.com"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    side_->aliasCalls.clear();
    Value::Array entries;
    for (const auto& alias : c.wanted) entries.push_back(aliasEntry(alias));
    entries.push_back(Value(ValueDictionary{}));  // an entry without alias is skipped
    // The case name doubles as the authorization ID, so each case writes a value of its own and
    // shows that the other keys are written along with the aliases.
    account->_updateAccountWithAccountInfo({{k(kHVXServiceDefaultsAliasesKey), Value(entries)},
                                            {k(kHVXServiceDefaultsAuthorizationIDKey), Value(c.what)}});
    // Both calls are made even when their lists are empty, as for the same aliases in another
    // order, and the removal comes before the addition.
    ASSERT_EQ(side_->aliasCalls.size(), 2u);
    EXPECT_EQ(side_->aliasCalls[0].operation, "remove");
    EXPECT_EQ(side_->aliasCalls[0].aliases, c.removed);
    EXPECT_EQ(side_->aliasCalls[1].operation, "add");
    EXPECT_EQ(side_->aliasCalls[1].aliases, c.added);
    EXPECT_EQ(account->ksID(), c.what);
    // The alias list is also stored as given. The entry without an alias is skipped for the
    // operations but kept in the list, hence one more than the wanted count.
    EXPECT_EQ(account->accountInfo().find(kHVXServiceDefaultsAliasesKey)->arrayValue()->size(), c.wanted.size() + 1);
  }
}

// An update passes a filter that a direct write does not. Here the account type, registration
// info, primary service name and server host are dropped without failing the rest, and only the
// self handle is stored.
TEST_F(AccountChangesTest, UpdateChangesOnlyTheKeysOutsidersMayChange) {
  auto account = messagingAccount();
  account->_updateAccountWithAccountInfo({{k(kHVXServiceDefaultsAccountTypeKey), Value(2)},
                                          {k(kHVXServiceDefaultsRegistrationInfoKey), registrationInfo(5)},
                                          {k(kHVXServiceDefaultsPrimaryServiceNameKey), Value(kCalling)},
                                          {k(kHVXServiceDefaultsServerHostKey), Value("elsewhere.example")},
                                          {k(kHVXServiceDefaultsSelfHandleKey), Value("someone@example.com")}});
  EXPECT_EQ(account->accountType(), 1);
  EXPECT_EQ(account->registrationStatus(), 1);
  EXPECT_FALSE(account->isAdHocAccount());
  EXPECT_FALSE(account->accountInfo().contains(kHVXServiceDefaultsServerHostKey));
  EXPECT_EQ(account->accountInfo().find(kHVXServiceDefaultsSelfHandleKey)->as<std::string>(), "someone@example.com");
  EXPECT_TRUE(eventsNamed("account:registrationStatusInfoChanged:").empty());
}

TEST_F(AccountChangesTest, UpdateOfAnAdHocAccountIsAppliedToItsPrimary) {
  auto primary = messagingAccount("P");
  auto adHoc = addAdHoc("H", kMessagingAdHoc, 1, "someone@example.com", "P");
  // H does not store the update itself. It hands it to P, and P's write then copies the new ID
  // back to H, so both end up with D:7.
  adHoc->_updateAccountWithAccountInfo({{k(kHVXServiceDefaultsAuthorizationIDKey), Value("D:7")}});
  EXPECT_EQ(primary->ksID(), "D:7");
  EXPECT_EQ(adHoc->ksID(), "D:7");  // through the primary's write

  // With P gone the update has no account to apply to. H keeps D:7 rather than storing D:8 on its
  // own, which would let it drift from its primary.
  registry_->remove("P");
  adHoc->_updateAccountWithAccountInfo({{k(kHVXServiceDefaultsAuthorizationIDKey), Value("D:8")}});
  EXPECT_EQ(adHoc->ksID(), "D:7");  // no primary: nothing happens
}

TEST_F(AccountChangesTest, UpdateReachesMutuallyLinkedAccountsOnceEach) {
  auto messaging = messagingAccount("M");
  // The login differs from M's only by its capital S, and the two accounts still count as linked.
  auto calling = add("C", kCalling, 1, "Someone@example.com");
  messaging->_updateAccountWithAccountInfo({{k(kHVXServiceDefaultsAuthorizationIDKey), Value("D:9")}});
  EXPECT_EQ(messaging->ksID(), "D:9");
  EXPECT_EQ(calling->ksID(), "D:9");
  EXPECT_EQ(calling->accountInfo().find(kHVXServiceDefaultsServiceNameKey)->as<std::string>(), kCalling);
  // One save per account: M's update is carried to C, and when C calls back to M nothing is
  // written a second time.
  EXPECT_EQ(registry_->saves, 2);
  size_t callOuts = 0;
  for (const auto& record : log_->records()) {
    if (record.text.find("Calling out to linked account") != std::string::npos) ++callOuts;
  }
  EXPECT_EQ(callOuts, 2u);  // M -> C, then C -> M, which it has already reached
}

// Setup enables the account in both cases. A registered account answers inside the call; otherwise
// the handler is stored and registration is started.
TEST_F(AccountChangesTest, ClientSetupOfARegisteredAccountAnswersAtOnceAndOtherwiseWaits) {
  auto registered = add("R", kMessaging, 0, "+15550109999",
                        {{k(kHVXServiceDefaultsRegistrationInfoKey), registrationInfo(5)}}, false);
  std::vector<std::string> answered;
  registered->setupAccountWithCompletionBlock(
      [&answered](const std::shared_ptr<HVXDAccount>& account) { answered.push_back(account->uniqueID()); });
  EXPECT_EQ(answered, std::vector<std::string>{"R"});
  EXPECT_TRUE(registry_->isEnabledAccount("R"));

  auto waiting = add("W", kMessaging, 1, "someone@example.com",
                     {{k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{aliasEntry("someone@example.com")})}}, false);
  waiting->setupAccountWithCompletionBlock(
      [&answered](const std::shared_ptr<HVXDAccount>&) { answered.push_back("first"); });
  // A second request while the first still waits adds its handler beside the first one and asks
  // for registration again.
  waiting->setupAccountWithCompletionBlock(
      [&answered](const std::shared_ptr<HVXDAccount>&) { answered.push_back("second"); });
  EXPECT_EQ(answered.size(), 1u);
  EXPECT_TRUE(registry_->isEnabledAccount("W"));
  // R does not appear here, because an account that is already registered is not registered again.
  EXPECT_EQ(side_->calls, (std::vector<std::string>{"registerAccount W", "registerAccount W"}));
  // Taking the handlers hands them to the caller and leaves none behind, so a handler cannot be
  // answered twice. They come back newest first, which is why "second" is answered before "first".
  auto handlers = waiting->takeSetupHandlers();
  ASSERT_EQ(handlers.size(), 2u);
  for (auto& handler : handlers) handler(waiting);
  EXPECT_EQ(answered, (std::vector<std::string>{"R", "second", "first"}));
  EXPECT_TRUE(waiting->takeSetupHandlers().empty());
}

TEST_F(AccountChangesTest, LogLinesPrintHandlesOnlyTruncated) {
  // The debug level lets the most detailed lines be recorded too, so they are checked along with
  // the rest.
  hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Debug);
  // The handles are long and distinctive, so a truncated form cannot contain the whole string and
  // a full one cannot match by accident.
  const std::string handle = "canary-handle-0123456789@example.com";
  const std::string number = "+15550109999000";
  Value::Array entries{aliasEntry(handle), aliasEntry(number)};
  ValueDictionary stored{{k(kHVXServiceDefaultsAccountTypeKey), Value(1)},
                         {k(kHVXServiceDefaultsLoginAsKey), Value(handle)},
                         {k(kHVXServiceDefaultsAliasesKey), Value(entries)},
                         {"AuthToken", Value("canary-token-0123456789")}};
  auto account = load(stored, kMessaging, "A");
  registry_->add(account);
  // The registration holds the handle as a candidate, so the later alias update has to remove the
  // handle and add the number, sending both through the alias operations.
  account->setRegistration(HVXVexloRegistration::init());
  account->registration()->addCandidateEmail(handle);
  account->writeAccountDefaults({{k(kHVXServiceDefaultsVettedAliasesKey), Value(Value::Array{Value(handle)})},
                                 {k(kHVXServiceDefaultsSelfHandleKey), Value(handle)}});
  account->setDisplayName(handle);
  account->setDisplayName(number);
  account->_updateAccountWithAccountInfo({{k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{aliasEntry(number)})},
                                          {k(kHVXServiceDefaultsLoginAsKey), Value(number)}});
  // This login contains the whole handle, so the search for the handle also catches the new login
  // printed in full.
  account->setLoginID(handle + ".other");
  engine_.advance(2.0);
  // An empty log would let the loop below pass without checking anything.
  ASSERT_FALSE(log_->records().empty());
  for (const auto& record : log_->records()) {
    SCOPED_TRACE(record.text);
    EXPECT_EQ(record.text.find(handle), std::string::npos);
    EXPECT_EQ(record.text.find(number), std::string::npos);
    EXPECT_EQ(record.text.find("canary-token"), std::string::npos);
  }
}

}  // namespace
}  // namespace record_test
