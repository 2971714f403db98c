// The handles answer, by handle status, against the aliases taken when the query was sent, the
// alias-available alert rules, and the reload-bag pushes.
#include <algorithm>
#include <string>
#include <vector>

#include "HVXAgent/authentication/api/HVXVexloIDNotificationCenter.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "tests/HVXAgent/lifecycle/LifecycleFixture.h"

namespace lifecycle_test {
namespace {

// Stands in for the alert center. It keeps each offered alias with the completion that came with
// it and answers nothing itself, so a test can check who was offered and later play the user's
// answer by calling the stored completion.
class RecordingAlerts final : public ::HVXVexloIDNotificationCenter {
 public:
  void addAvailableNotificationForSession(const std::string&, const std::string&, const std::optional<std::string>& alias,
                                          const std::string&, const std::optional<std::string>&,
                                          AvailableCompletion completion) override {
    // A missing alias is stored as an empty string, so both vectors grow together and one index
    // names one alert until a test clears either of them.
    aliases.push_back(alias.value_or(""));
    completions.push_back(std::move(completion));
  }
  // Usage alerts leave no trace here, so an empty alias list says nothing about them.
  void addUsageNotificationForSession(const std::string&, const std::string&, const std::optional<std::string>&,
                                      const std::string&, const std::string&, const std::optional<std::string>&) override {}
  std::vector<std::string> aliases;
  std::vector<AvailableCompletion> completions;
};

Value handle(const std::string& uri, int64_t status) {
  return Value(ValueDictionary{{"uri", Value(uri)}, {"status", Value(status)}, {"device-name", Value("Phone")}});
}

Value answer(Value::Array handles) { return Value(ValueDictionary{{"handles", Value(std::move(handles))}}); }

class HandleUpdatesTest : public LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    hvx::Instances::installForTesting<::HVXVexloIDNotificationCenter>(alerts);
    // Runs last because it makes the account. A test that needs the other setting calls it again.
    useMessagingService(false);
  }

  // The messaging service offers handles found elsewhere to the user; with `allHandles` it
  // registers every vetted handle itself. The account is made afresh on it.
  void useMessagingService(bool allHandles) {
    writeService(record_test::kMessaging,
                 {{k(HVXServicePropertyLinkedServices), Value(Value::Array{Value(record_test::kCalling)})},
                  {k(HVXServicePropertyShouldShowUsageNotifications), Value(true)},
                  {k(HVXServicePropertyAutoConfigureVettedAddresses), Value(allHandles)}});
    catalogue_ = hvx::core::HVXDServiceController::create();
    hvx::Instances::installForTesting<HVXDServiceController>(catalogue_);
    // Drops the account of an earlier call, so the one made below does not sit beside it.
    registry_->list.clear();
    account = accountWithRecord(8, 1,
                                {{k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{record_test::aliasEntry("a@example.com")})}});
  }

  void answerWith(const Value& result, const std::vector<std::string>& current = {"a@example.com"},
                  const std::vector<std::string>& vetted = {}, bool succeeded = true) {
    side->handleUpdates().handlesAnswer(account, account->registration(), succeeded, result, current, vetted);
  }

  bool called(const std::string& call) const { return std::find(later->begin(), later->end(), call) != later->end(); }

  std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
  std::shared_ptr<Account> account;
};

TEST_F(HandleUpdatesTest, HandleStatusesSetTheAliasStateOfTheTable) {
  struct Case {
    int64_t status;
    std::string call;
  };
  const Case cases[] = {{5036, "1 5"}, {5038, "1 4"}, {5055, "1 4"}, {5052, "2 -1"}, {7, "1 0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    later->clear();
    answerWith(answer({handle("mailto:a@example.com", c.status)}));
    // Looks at the first call alone, so the status must be set before anything else the answer
    // triggers.
    EXPECT_EQ(later->front(), "_setValidationStatus a@example.com " + c.call);
  }
}

TEST_F(HandleUpdatesTest, AFailedOrEmptyAnswerChangesNothing) {
  // Gives the account a vetted alias to lose: an empty answer that replaced the vetted list would
  // wipe it.
  account->_writeAccountDefaultsForce({{k(kHVXServiceDefaultsVettedAliasesKey), Value(Value::Array{Value("v@example.com")})}}, true);
  answerWith(Value(ValueDictionary{{"status", Value(int64_t{5000})}}), {"a@example.com"}, {}, false);
  answerWith(answer({}));
  EXPECT_TRUE(later->empty()) << later->front();
  EXPECT_FALSE(account->registrationFields().dateOfLastHandlesCheck);
  EXPECT_EQ(account->vettedAliases(), std::vector<std::string>{"v@example.com"});
  EXPECT_TRUE(alerts->aliases.empty());
}

// What counts as new is judged on the copies taken at query time, not on today's aliases.
TEST_F(HandleUpdatesTest, ValidatedHandlesAreSplitAgainstTheQueryTimeSnapshots) {
  struct Case {
    const char* name;
    std::vector<std::string> current;
    std::vector<std::string> vetted;
    bool alert;
    bool autoRegistered;
  };
  // The handle, its status and the account's own alias are the same in each row, so the snapshots
  // decide. A handle in the vetted copy causes nothing, one only in the current copy is registered
  // without asking, and one in neither raises an alert.
  const Case cases[] = {
      {"already vetted", {"a@example.com", "n@example.com"}, {"n@example.com"}, false, false},
      {"current, not vetted", {"a@example.com", "n@example.com"}, {}, false, true},
      {"newly added", {"a@example.com"}, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    later->clear();
    alerts->aliases.clear();
    answerWith(answer({handle("mailto:n@example.com", 5051)}), c.current, c.vetted);
    EXPECT_EQ(alerts->aliases, c.alert ? std::vector<std::string>{"n@example.com"} : std::vector<std::string>{});
    EXPECT_EQ(called("_addAliases n@example.com"), c.autoRegistered);
    EXPECT_EQ(called("_validateAliases n@example.com"), c.autoRegistered);
    EXPECT_EQ(account->vettedAliases(), std::vector<std::string>{"n@example.com"});
    EXPECT_TRUE(account->registrationFields().dateOfLastHandlesCheck);
  }
}

TEST_F(HandleUpdatesTest, TheTrackedPhoneNumberRaisesNoAlertAndAnAcceptedAlertAddsAndValidates) {
  auto phone = HVXVexloRegistration::init();
  phone->setRegistrationType(0);
  phone->setPhoneNumber(std::string("+15555550100"));
  // Both handles below are validated and absent from the snapshots, so this tracked number is what
  // tells them apart. It matches the handle once "tel:" is taken off.
  controller->tracked = ::HVXVexloRegistrationController::RegistrationList{phone};
  answerWith(answer({handle("tel:+15555550100", 5051), handle("mailto:n@example.com", 5051)}));
  ASSERT_EQ(alerts->aliases, std::vector<std::string>{"n@example.com"});
  later->clear();
  alerts->completions.front()({"n@example.com"}, "n@example.com");
  // Runs the work that is ready after the completion, before the calls are compared.
  engine_.runReady();
  // An accepted alert goes through addAliases and then validateAliases, without the leading
  // underscore of the calls made for automatic registration.
  EXPECT_EQ(*later, (std::vector<std::string>{"addAliases n@example.com", "validateAliases n@example.com"}));
}

TEST_F(HandleUpdatesTest, AnAlertAnsweredAfterTheRecordChangedDoesNothing) {
  answerWith(answer({handle("mailto:n@example.com", 5051)}));
  ASSERT_EQ(alerts->completions.size(), 1u);
  // The alert was raised for the previous record. Putting a new object in its place makes the
  // pending answer stale, even though the account is the same.
  account->setRegistration(HVXVexloRegistration::init());
  later->clear();
  alerts->completions.front()({"n@example.com"}, "n@example.com");
  // Gives postponed work its chance to run, so an empty list means nothing was done and not merely
  // that nothing was done yet.
  engine_.runReady();
  EXPECT_TRUE(later->empty()) << later->front();
}

TEST_F(HandleUpdatesTest, AnAllHandlesAccountShowsNoAlertAndRegistersEveryVettedAlias) {
  useMessagingService(true);
  answerWith(answer({handle("mailto:n@example.com", 5051), handle("mailto:m@example.com", 5051)}));
  EXPECT_TRUE(alerts->aliases.empty());
  // The answer lists n before m, but the expected line names m first. Both aliases must also
  // arrive in a single call, since two separate calls would not match.
  EXPECT_TRUE(called("_addAliases m@example.com n@example.com")) << ::testing::PrintToString(*later);
}

TEST_F(HandleUpdatesTest, ReloadBagPushesCountByService) {
  struct Case {
    std::optional<std::string> service;
    size_t messaging;
    size_t calling;
  };
  // A push with no service and one with an empty name behave alike and reach both services. Naming
  // "Qalmo" leaves the calling count at 0.
  const Case cases[] = {{std::nullopt, 1, 2}, {std::string(""), 1, 2}, {std::string("Qalmo"), 1, 0}};
  account->registrationFields().flags.isRegistrationActive = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service.value_or("(none)"));
    log_->clear();
    side->handleUpdates().handlerReloadBag(account, c.service);
    size_t messaging = 0;
    size_t calling = 0;
    for (const auto& record : log_->records()) {
      // Each comparison adds 0 or 1, so a log record counts at most once per service however often
      // the text occurs in it.
      messaging += record.text.find(" => Reloading Qalmo bag") != std::string::npos;
      calling += record.text.find(" => Reloading Pellux") != std::string::npos;
    }
    EXPECT_EQ(messaging, c.messaging);
    EXPECT_EQ(calling, c.calling);
  }
}

}  // namespace
}  // namespace lifecycle_test
