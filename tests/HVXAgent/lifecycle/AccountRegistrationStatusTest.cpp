/*
 * Checks how an account turns the status of its registration record into its own status, and what
 * follows from that: heartbeat and tracking calls, stored error details, setup handlers and
 * delayed work. A test typically builds an account on a record, triggers an update, and reads the
 * recorders kept by the fixture. An error argument of -1 means no error.
 */
#include <string>
#include <vector>

#include "tests/HVXAgent/lifecycle/LifecycleFixture.h"

namespace lifecycle_test {
namespace {

class AccountRegistrationStatusTest : public LifecycleFixture {
 protected:
  // Returns a copy, or an empty Value when nothing is stored, so it has to be called again after
  // an update.
  Value storedInfo(const Account& account) {
    const ValueDictionary stored = account.accountInfo();
    const Value* info = stored.find(kHVXServiceDefaultsRegistrationInfoKey);
    return info ? *info : Value();
  }
};

TEST_F(AccountRegistrationStatusTest, RecordStatusGivesAccountStatusAndBookkeeping) {
  struct Case {
    int64_t recordStatus;
    int64_t accountStatus;
    std::vector<std::string> calls;
    int deviceHeartbeatChanges;
  };
  // Shared by the statuses that neither keep a heartbeat nor count as authenticated. Order
  // matters, as the lists are compared element by element.
  const std::vector<std::string> detach = {"heartbeatRemove", "stopTracking", "removeAuthenticated"};
  // Record statuses 1 to 5 collapse into account status 2. Failure, -1, is the one case that also
  // cancels actions, and 9 maps to 0 without touching the bookkeeping.
  const Case cases[] = {
      {-1, -1, {"heartbeatRemove", "cancelActions", "stopTracking", "removeAuthenticated"}, 1},
      {0, 1, detach, 1},
      {1, 2, detach, 1},
      {2, 2, detach, 1},
      {3, 2, detach, 1},
      {4, 2, detach, 1},
      {5, 2, detach, 1},
      {6, 3, {"heartbeatRemove", "stopTracking", "addAuthenticated"}, 1},
      {7, 4, detach, 1},
      {8, 5, {"heartbeatAdd", "startTracking", "removeAuthenticated"}, 1},
      {9, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recordStatus);
    // The recorders belong to the fixture and would carry calls over from the previous row.
    registry_->list.clear();
    bookkeeping->calls.clear();
    later->clear();
    deviceHeartbeat->changes = 0;
    // Aliases present so that a registered record is not demoted.
    auto account = accountWithRecord(c.recordStatus, 1,
                                     {{k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{record_test::aliasEntry("a@example.com")})}});
    account->registration()->setRegistrationCert(hvx::Data{1});
    // Only the failed record gets a real error, 17, which the account keeps beside a reason of 2.
    account->_updateRegistrationStatusWithErrorInfo(c.recordStatus == -1 ? 17 : -1, std::nullopt);
    EXPECT_EQ(account->registrationStatus(), c.accountStatus);
    EXPECT_EQ(bookkeeping->calls, c.calls);
    EXPECT_EQ(deviceHeartbeat->changes, c.deviceHeartbeatChanges);
    // A refresh is the last work queued in each row, even for 9, which makes no bookkeeping calls.
    ASSERT_FALSE(later->empty());
    EXPECT_EQ(later->back(), "_refreshRegistration");
    if (c.recordStatus == -1) {
      EXPECT_EQ(account->registrationError(), 17);
      EXPECT_EQ(account->registrationErrorReason(), 2);
    }
  }
}

TEST_F(AccountRegistrationStatusTest, RegisteredAccountRecordWithoutAliasesIsDemoted) {
  // Without aliases a record at 8 falls back to 0, and the account gets 1, just as the table above
  // has it for record status 0.
  auto account = accountWithRecord(8);
  account->_updateRegistrationStatusWithErrorInfo(-1, std::nullopt);
  EXPECT_EQ(account->registrationStatus(), 1);
  EXPECT_EQ(account->registration()->registrationStatus(), 0);
}

TEST_F(AccountRegistrationStatusTest, FailureThenRecoveryClearsTheError) {
  auto account = accountWithRecord(-1);
  account->_updateRegistrationStatusWithErrorInfo(17, Value(ValueDictionary{{"title", Value("t")}}));
  Value info = storedInfo(*account);
  EXPECT_EQ(info.get<int64_t>(kHVXServiceDefaultsRegistrationInfoErrorCodeKey), 2);
  EXPECT_TRUE(info.dictionaryValue()->find(kHVXServiceDefaultsRegistrationInfoAlertInfoKey));
  // Moving the record to 6 and updating without an error resets both codes to -1 and takes the
  // alert out of the stored info.
  account->registration()->setRegistrationStatus(6);
  account->_updateRegistrationStatusWithErrorInfo(-1, std::nullopt);
  info = storedInfo(*account);
  EXPECT_EQ(info.get<int64_t>(kHVXServiceDefaultsRegistrationInfoErrorCodeKey), -1);
  EXPECT_EQ(info.get<int64_t>(kHVXServiceDefaultsRegistrationInfoInternalErrorCodeKey), -1);
  EXPECT_FALSE(info.dictionaryValue()->find(kHVXServiceDefaultsRegistrationInfoAlertInfoKey));
}

TEST_F(AccountRegistrationStatusTest, SetupHandlersRunNewestFirstOnce) {
  auto account = accountWithRecord(3);
  std::vector<std::string> order;
  account->setupAccountWithCompletionBlock([&](const std::shared_ptr<HVXDAccount>&) { order.push_back("A"); });
  account->setupAccountWithCompletionBlock([&](const std::shared_ptr<HVXDAccount>&) { order.push_back("B"); });
  // The first call runs both handlers and uses them up, so the second, identical call adds nothing
  // to order.
  account->setRegistrationStatusErrorAlertInfo(5, -1, std::nullopt);
  account->setRegistrationStatusErrorAlertInfo(5, -1, std::nullopt);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A"}));
  EXPECT_TRUE(account->hasEverRegistered());
}

TEST_F(AccountRegistrationStatusTest, MissingIdentityKeysScheduleOneReregister) {
  auto account = accountWithRecord(8, 1,
                                   {{k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{record_test::aliasEntry("a@example.com")})}});
  // Three updates ask for the same work and must merge into one call; the one-second advance gives
  // delayed work time to run.
  for (int i = 0; i < 3; ++i) account->_updateRegistrationStatusWithErrorInfo(-1, std::nullopt);
  engine_.advance(1.0);
  int reregisters = 0;
  for (const std::string& call : *later) reregisters += call == "_reregister";
  EXPECT_EQ(reregisters, 1);
}

TEST_F(AccountRegistrationStatusTest, OperationsWithoutRecord) {
  auto account = add("A", record_test::kMessaging, 1, "someone@example.com");
  account->_updateRegistrationStatusWithErrorInfo(-1, std::nullopt);
  EXPECT_EQ(account->registrationStatus(), 1);
  EXPECT_TRUE(bookkeeping->calls.empty());
  EXPECT_FALSE(account->isDeviceRegistered());
  // The calls from here to refreshAdHocServiceNames have no expectation of their own: getting
  // through them without a record is the check. The sentinel alias gives 3 even here, while an
  // ordinary alias gives 0.
  account->_updateHandles(true);
  side->handleUpdates().handlerPushTokenChanged(account, hvx::Data{1});
  side->handleUpdates().handlerReloadBag(account, std::string("Qalmo"));
  side->recordUpkeep().checkRegistration(account);
  side->recordUpkeep().updatePhoneNumberCallerID(account);
  account->refreshAdHocServiceNames();
  EXPECT_EQ(account->validationStatusForAlias("a@example.com"), 0);
  EXPECT_EQ(account->validationStatusForAlias(std::string(kHVXServiceDefaultsSentinelAlias)), 3);
}

}  // namespace
}  // namespace lifecycle_test
