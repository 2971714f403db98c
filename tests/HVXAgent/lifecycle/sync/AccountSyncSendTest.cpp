// What this device sends its paired device: the registered accounts of each syncing service the
// peer supports (command 1) and the preferred messaging account (command 2).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/HVXAgent/lifecycle/sync/AccountSyncFixture.h"

namespace account_sync_test {
namespace {

// Turns the recorded messages into a map from service to logins, so a test can state in one
// comparison which services got a message and which accounts it carried.
class AccountSyncSendTest : public AccountSyncFixture {
 protected:
  // Service identifier -> the logins of the infos its command-1 message carried.
  std::map<std::string, std::vector<std::string>> sentLogins() const {
    std::map<std::string, std::vector<std::string>> sent;
    for (const ValueDictionary& message : credential->sent) {
      const Value whole(message);
      // Command 2 messages have no place in this map. A test that also sends the preferred account
      // must clear the record before calling this.
      EXPECT_EQ(whole.get<int64_t>(HVXAccountSyncKeyCommand), 1);
      // The lookup creates the entry even when the message holds no infos. An empty list thus
      // means that an empty message was sent, while a missing key means that none was sent. A
      // second message for the same service adds to the same list.
      std::vector<std::string>& logins = sent[whole.get<std::string>(HVXAccountSyncKeyService).value_or("?")];
      for (const Value& info : whole.get<Value::Array>(HVXAccountSyncKeyAccountInfo).value_or(Value::Array())) {
        logins.push_back(info.get<std::string>(kHVXServiceDefaultsLoginAsKey).value_or("(none)"));
      }
    }
    return sent;
  }
};

// Each account left out fails one condition: ML is of type 2, C1 is not registered, N0 is
// disabled, Q1 is on a service that does not sync, and P0 and P1 are on one the peer is too old
// for.
TEST_F(AccountSyncSendTest, SendsOnlyEnabledRegisteredNonLocalAccountsOfTheServicesThePeerSupports) {
  stored("M1", kMessaging, 1, "ok@example.com");
  stored("M0", kMessaging, 0, "+15550001");
  stored("ML", kMessaging, 2, std::nullopt);
  stored("C1", kCalling, 1, "unregistered@example.com", /*registered=*/false);
  stored("N1", kNimbro, 1, "nimbro@example.com");
  stored("Q1", kQuiet, 1, "quiet@example.com");
  stored("P0", kNoPhone, 0, "+15550002");
  stored("P1", kNoPhone, 1, "nophone@example.com");
  auto disabled = stored("N0", kNimbro, 0, "+15550003");
  // stored() enables each account it makes, so a disabled one needs this extra step.
  registry->disableAccountWithUniqueID(disabled->uniqueID());

  pairing->serviceVersion = 4;
  sync->synchronizeAccounts();
  // Calling's only account is unregistered: its message is empty and tells the peer to disable.
  // The nophone service needs version 5 and gets nothing; quiet does not sync.
  EXPECT_EQ(sentLogins(), (std::map<std::string, std::vector<std::string>>{
                              {kMessaging, {"ok@example.com", "+15550001"}},
                              {kCalling, {}},
                              {kNimbro, {"nimbro@example.com"}}}));
  EXPECT_TRUE(log_->containsText("Skipping " + std::string(kNoPhone) +
                                 ", paired device doesn't support syncing of that service"));

  // The record keeps growing over calls, so without this the second result would still hold the
  // messages of the first.
  credential->sent.clear();
  pairing->serviceVersion = 5;
  sync->synchronizeAccounts();
  // The minimum version is inclusive: 5 is enough for a service that asks for 5. P0 is still left
  // out because the service is marked not to sync its phone-number accounts.
  EXPECT_EQ(sentLogins()[kNoPhone], std::vector<std::string>{"nophone@example.com"});
}

TEST_F(AccountSyncSendTest, SendsTheAccountInfoUnchangedAndLogsTheAnswer) {
  auto account = stored("M1", kMessaging, 1, "ok@example.com");
  credential->success = false;
  sync->synchronizeAccounts();
  // Each syncing service the peer supports gets its own message, even without accounts, so the one
  // for messaging has to be looked up.
  auto messaging = std::find_if(credential->sent.begin(), credential->sent.end(), [](const ValueDictionary& message) {
    return Value(message).get<std::string>(HVXAccountSyncKeyService) == kMessaging;
  });
  ASSERT_NE(messaging, credential->sent.end());
  EXPECT_EQ(Value(*messaging).get<Value::Array>(HVXAccountSyncKeyAccountInfo),
            (Value::Array{Value(account->accountInfo())}));
  ASSERT_FALSE(credential->messageIDs.empty());
  // The first and last IDs can differ only if there are at least two messages. Messaging, calling
  // and nimbro each get one here, and each needs an ID of its own.
  EXPECT_NE(credential->messageIDs.front(), credential->messageIDs.back());
  EXPECT_TRUE(log_->containsText("Sent account sync message (message ID: " + credential->messageIDs.front() +
                                 ") (success: NO)"));
}

TEST_F(AccountSyncSendTest, SendsNothingWithoutAPairedDevice) {
  stored("M1", kMessaging, 1, "ok@example.com");
  // The account would otherwise be sent, so the missing pairing is what keeps the record empty.
  pairing->paired = false;
  sync->synchronizeAccounts();
  EXPECT_TRUE(credential->sent.empty());
}

TEST_F(AccountSyncSendTest, PreferredAccountIsSentOnlyWhenItIsAnEnabledAccountThatIsNotLocal) {
  auto good = stored("GOOD", kMessaging, 1, "ok@example.com");
  stored("LOCAL", kCalling, 2, std::nullopt);
  auto off = stored("OFF", kCalling, 1, "off@example.com");
  registry->disableAccountWithUniqueID(off->uniqueID());
  struct Case {
    std::optional<std::string> guid;
    bool sent;
  };
  // The map's value is matched against the unique IDs given to stored(). LOCAL fails for its type
  // 2, OFF for being disabled, UNKNOWN for having no account, and the last case for having no
  // entry in the map.
  for (const Case& c : {Case{"GOOD", true}, Case{"LOCAL", false}, Case{"OFF", false}, Case{"UNKNOWN", false},
                        Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.guid.value_or("(no entry)"));
    credential->sent.clear();
    platform::setPreferredAccountForService("Qalmo", c.guid);
    sync->synchronizePreferredAccount();
    if (!c.sent) {
      EXPECT_TRUE(credential->sent.empty());
      EXPECT_TRUE(log_->containsText("synchronizePreferredAccount: invalid account"));
      continue;
    }
    ASSERT_EQ(credential->sent.size(), 1u);
    // Command 2 carries one account info directly, not in an array, and names no service.
    // Comparing the whole dictionary also rules out extra keys.
    EXPECT_EQ(credential->sent[0],
              (ValueDictionary{{k(HVXAccountSyncKeyCommand), Value(int64_t{2})},
                               {k(HVXAccountSyncKeyAccountInfo), Value(good->accountInfo())}}));
  }
}

// Four calls are made but only the first may reach M1, whose login it matches ignoring case. The
// others have an empty login, no service and a login that no account has, and each ends with its
// own log line.
TEST_F(AccountSyncSendTest, DeregistersOneAccountByLoginAndService) {
  auto account = stored("M1", kMessaging, 1, "Someone@Example.com");
  sync->_deRegisterAccountWithLoginIDService("someone@example.com", std::string(kMessaging));
  sync->_deRegisterAccountWithLoginIDService(std::string(), std::string(kMessaging));
  sync->_deRegisterAccountWithLoginIDService("someone@example.com", std::nullopt);
  sync->_deRegisterAccountWithLoginIDService("other@example.com", std::string(kMessaging));
  EXPECT_EQ(std::count(side_->calls.begin(), side_->calls.end(), "unregisterAccount M1"), 1);
  EXPECT_TRUE(log_->containsText("Missing loginID, bailing..."));
  EXPECT_TRUE(log_->containsText("Could not find a service matching identifier"));
  EXPECT_TRUE(log_->containsText("to deregister, ignoring..."));
}

}  // namespace
}  // namespace account_sync_test
