// The resource-availability re-scan: the priorities and classes it walks, the room it asks for,
// the accounts it hands to the account loop, and the delivery controller's room reports.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/store/availability/HVXDaemonResourceAvailability.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using Numbers = std::vector<int64_t>;

// (priority, class, cloud) of every room question, in order; the answer the test sets.
class RoomTunnel final : public hvx::test::FakeUTunDeliveryController {
 public:
  // The last tuple element tells the two room questions apart: false for this plain one, true for
  // the cloud one below. Both return the same answer, so a test reads from the log which of them
  // was put.
  bool hasSpaceForMessagesWithPriorityDataProtectionClass(int64_t priority, uint32_t c) const override {
    asked.emplace_back(priority, c, false);
    return room;
  }
  bool hasSpaceForCloudMessagesWithPriorityDataProtectionClass(int64_t priority, uint32_t c) const override {
    asked.emplace_back(priority, c, true);
    return room;
  }
  // Mutable because the room questions are const overrides and still have to append here.
  mutable std::vector<std::tuple<int64_t, uint32_t, bool>> asked;
  bool room = true;
};

// Every lookup returns the same service whatever is asked. Whether an identifier leads to an
// account therefore rests on the Cadenz identifiers the service lists, not on how it is found.
class BudgetCatalogue final : public ::HVXDServiceController {
 public:
  BudgetCatalogue() {
    // "budget-a" is the one budget this service lists. A re-scan for "budget-a" reaches the
    // service's accounts, while one for "unknown-budget" matches nothing.
    service = hvx::core::HVXDService::initWithServiceDictionary(
        ValueDictionary{{std::string(HVXServicePropertyIdentifier), Value("com.vexlo.private.budgeted")},
                        {std::string(HVXServicePropertyPushTopic), Value("com.vexlo.private.budgeted")},
                        {std::string(HVXServicePropertyCadenzIdentifiers), Value(Value::Array{Value("budget-a")})}});
  }
  ServicePointer serviceWithIdentifier(std::optional<std::string_view>) const override { return service; }
  ServicePointer serviceWithName(std::optional<std::string_view>) const override { return service; }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view>) const override { return service; }
  std::vector<ServicePointer> allServices() const override { return {service}; }
  std::vector<std::string> allServicesStrings() const override { return {}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return {service}; }
  ServicePointer service;
};

// Ignores which service is meant and returns the list SetUp fills, which is enough while the
// catalogue holds a single service.
class ServiceAccounts final : public hvx::testing::StubAccountController {
 public:
  AccountList accountsOnService(const std::shared_ptr<HVXDService>&) const override { return accounts; }
  AccountList accounts;
};

// The arguments of one call to processLocalMessages, in the order the handler receives them, so
// that loops_ can be filled by aggregate initialisation.
struct Loop {
  std::vector<std::string> accounts;
  int64_t priority;
  uint32_t dataProtectionClass;
  std::optional<Numbers> types;
};

class ResourceAvailabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(tunnel_);
    hvx::Instances::installForTesting<::HVXDServiceController>(catalogue_);
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = "BUDGETED-ACCOUNT";
    accounts_->accounts = {account};
    hvx::Instances::installForTesting<::HVXDAccountController>(accounts_);
    // Both handlers only record. The account list arrives as a shared vector and is copied, so a
    // later change to that vector does not alter what was recorded. The lambdas hold a bare
    // pointer to the fixture, so they must not be called after it is gone.
    availability_ = hvx::store::HVXDaemonResourceAvailability::create(
        {.processLocalMessages =
             [this](std::shared_ptr<std::vector<std::string>> list, int64_t priority, uint32_t c,
                    const std::optional<Numbers>& types) { loops_.push_back({*list, priority, c, types}); },
         .handleUrgentSpace = [this](const std::vector<uint32_t>& classes,
                                     const std::optional<Numbers>& types) { urgent_.emplace_back(classes, types); }});
  }
  // Work still queued runs while the fakes are installed and the fixture is alive; only then are
  // the instances reset.
  void TearDown() override {
    engine_.runReady();
    hvx::Instances::resetForTesting();
  }
  // Several passes, so that work queued during one pass has a later one to run in.
  void run() {
    for (int round = 0; round < 4; ++round) engine_.runReady();
  }

  // Declared first, so it is built before the fakes and the object under test and destroyed after
  // them.
  platform::TestEngine engine_;
  std::shared_ptr<RoomTunnel> tunnel_ = std::make_shared<RoomTunnel>();
  std::shared_ptr<BudgetCatalogue> catalogue_ = std::make_shared<BudgetCatalogue>();
  std::shared_ptr<ServiceAccounts> accounts_ = std::make_shared<ServiceAccounts>();
  std::shared_ptr<hvx::store::HVXDaemonResourceAvailability> availability_;
  std::vector<Loop> loops_;
  std::vector<std::pair<std::vector<uint32_t>, std::optional<Numbers>>> urgent_;
};

TEST_F(ResourceAvailabilityTest, WithoutPrioritiesOrClassesSixSingleRescansRunInOrderNoneUrgent) {
  availability_->_resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses({}, std::nullopt,
                                                                                           std::nullopt);
  run();
  using Asked = std::tuple<int64_t, uint32_t, bool>;
  // Two priorities times three classes make six questions: 200 before 100, and classes 1, 0, 2
  // within each. Priority 300 is absent, and the false in each tuple means that the plain question
  // was put, not the cloud one.
  const std::vector<Asked> expected{{200, 1, false}, {200, 0, false}, {200, 2, false},
                                    {100, 1, false}, {100, 0, false}, {100, 2, false}};
  EXPECT_EQ(tunnel_->asked, expected);
  // There is room for every question, so each of the six leads to one account loop.
  ASSERT_EQ(loops_.size(), 6u);
  for (const Loop& loop : loops_) EXPECT_TRUE(loop.accounts.empty()) << "no identifiers: only what the stores name";

  // Empty lists count as none.
  tunnel_->asked.clear();
  // Only the questions are compared this time; loops_ still holds the entries of the first run.
  availability_->_resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses({}, Numbers{},
                                                                                           std::vector<uint32_t>{});
  run();
  EXPECT_EQ(tunnel_->asked, expected);
}

TEST_F(ResourceAvailabilityTest, AnIdentifierAddsTheAccountsOfTheServicesThatListIt) {
  struct Case {
    std::vector<std::string> identifiers;
    std::vector<std::string> accounts;
  };
  const Case cases[] = {{{"budget-a"}, {"BUDGETED-ACCOUNT"}}, {{"unknown-budget"}, {}}};
  for (const Case& c : cases) {
    // Cleared for each case so that index 0 below is the loop of this case.
    loops_.clear();
    availability_->_resourceAvailabilityChangedForIdentifiersPriorityDataProtectionClass(c.identifiers, 200, 0);
    run();
    // An unmatched identifier still starts one loop, with an empty account list. It narrows
    // nothing and cancels nothing.
    ASSERT_EQ(loops_.size(), 1u);
    EXPECT_EQ(loops_[0].accounts, c.accounts);
  }
}

TEST_F(ResourceAvailabilityTest, WithoutRoomTheAccountLoopIsNotStarted) {
  tunnel_->room = false;
  availability_->_resourceAvailabilityChangedForIdentifiersPriorityDataProtectionClass({"budget-a"}, 200, 0);
  run();
  // The single question was put and answered with no; the scan ended there, although "budget-a"
  // would have yielded an account.
  EXPECT_EQ(tunnel_->asked.size(), 1u);
  EXPECT_TRUE(loops_.empty());
}

TEST_F(ResourceAvailabilityTest, RoomReportsRescanTheirPriorityAndClassOnTheirConnection) {
  availability_->deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClass(200, 0);
  run();
  availability_->deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClassOfTypes(100, 2, Numbers{6});
  run();
  using Asked = std::tuple<int64_t, uint32_t, bool>;
  // A report does not stand in for the answer: the re-scan asks about room again. The report
  // without types led to the plain question (false), the one with types to the cloud question
  // (true).
  EXPECT_EQ(tunnel_->asked, (std::vector<Asked>{{200, 0, false}, {100, 2, true}}));
  ASSERT_EQ(loops_.size(), 2u);
  EXPECT_EQ(loops_[0].priority, 200);
  EXPECT_EQ(loops_[0].dataProtectionClass, 0u);
  // A report that names no types passes on nullopt, not an empty list; {6} reaches the loop
  // unchanged.
  EXPECT_FALSE(loops_[0].types);
  EXPECT_EQ(loops_[1].types, Numbers{6});

  availability_->deliveryControllerHasSpaceforUrgentMessagesDataProtectionClassOfTypes(1, Numbers{4, 2});
  // There is no run() before this check, so the handler has to be called within the report itself.
  // The single class 1 arrives as a list of one, and the types keep their order 4, 2.
  ASSERT_EQ(urgent_.size(), 1u);
  EXPECT_EQ(urgent_[0].first, std::vector<uint32_t>{1});
  EXPECT_EQ(urgent_[0].second, (Numbers{4, 2}));
  EXPECT_EQ(tunnel_->asked.size(), 2u) << "the urgent report goes to the urgent-space handler only";
}

}  // namespace
