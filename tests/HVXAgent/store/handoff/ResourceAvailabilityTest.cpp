// The resource-availability re-scan over real message stores and the stored deliveries' own
// account loop: the priorities and classes it walks, the room it asks for, the accounts it hands
// to the loop (which sends their waiting messages), and the delivery controller's room reports.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/store/availability/HVXDaemonResourceAvailability.h"
#include "HandOffFixture.h"

namespace handoff_test {
namespace {

using Numbers = std::vector<int64_t>;
using Asked = std::tuple<int64_t, uint32_t, bool>;

// (priority, class, cloud) of every room question, in order; the answer the test sets.
class RoomTunnel final : public hvx::test::FakeUTunDeliveryController {
 public:
  bool hasSpaceForMessagesWithPriorityDataProtectionClass(int64_t priority, uint32_t c) const override {
    asked.emplace_back(priority, c, false);
    return room;
  }
  bool hasSpaceForCloudMessagesWithPriorityDataProtectionClass(int64_t priority, uint32_t c) const override {
    asked.emplace_back(priority, c, true);
    return room;
  }
  mutable std::vector<Asked> asked;
  bool room = true;
};

class OneServiceCatalogue final : public ::HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  explicit OneServiceCatalogue(ServicePointer only) : service(std::move(only)) {}
  ServicePointer serviceWithIdentifier(std::optional<std::string_view>) const override { return service; }
  ServicePointer serviceWithName(std::optional<std::string_view>) const override { return service; }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view>) const override { return service; }
  std::vector<ServicePointer> allServices() const override { return {service}; }
  std::vector<std::string> allServicesStrings() const override { return {}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return {service}; }
  ServicePointer service;
};

// The accounts by unique ID (the loop's lookup) and by service (the re-scan's).
class ServiceAccounts final : public hvx::testing::StubAccountController {
 public:
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override {
    for (const auto& account : list) {
      if (account->uniqueID() == uniqueID) return account;
    }
    return nullptr;
  }
  AccountList accountsOnService(const std::shared_ptr<HVXDService>& service) const override {
    AccountList found;
    for (const auto& account : list) {
      if (account->service() == service) found.push_back(account);
    }
    return found;
  }
  AccountList list;
};

class ResourceAvailabilityTest : public HandOffFixture {
 protected:
  void SetUp() override {
    HandOffFixture::SetUp();
    service_ = makeService("com.vexlo.local", 2, {"budget-a"});
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = "BUDGETED-ACCOUNT";
    account->serviceValue = service_;
    registry_->list.push_back(account);
    hvx::Instances::installForTesting<::HVXDAccountController>(registry_);
    hvx::Instances::installForTesting<::HVXDServiceController>(std::make_shared<OneServiceCatalogue>(service_));
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(room_);
    availability_ = hvx::store::HVXDaemonResourceAvailability::create();
  }

  // A message of the account for the paired device, waiting unsent in the class D store.
  void waiting(const std::string& identifier, int64_t priority, int64_t messageType = 4) {
    HVXSendParameters p = minimalParameters("BUDGETED-ACCOUNT");
    p.setPriority(priority);
    p.setIdentifier(identifier);
    p.setAlternateCallbackID("alt-" + identifier);
    p.setMainAccountUUID(std::string("main-account"));
    p.setLocalDestinationDeviceUUID(kDevice);
    p.setMessageType(messageType);
    ASSERT_TRUE(storeOutgoing(store(kClassD), p, identifier, false, true));
  }

  // Each start of the stored deliveries' account loop: "<accounts> priority <name> class <name>".
  Strings loops() const {
    static const std::string kStart = "_processLocalMessagesWithAccountUUIDs with number of accountUUIDs ";
    Strings found;
    for (const hvx::LogRecord& record : log_->records()) {
      if (record.text.rfind(kStart, 0) == 0) found.push_back(record.text.substr(kStart.size()));
    }
    return found;
  }

  Strings sentIdentifiers() const {
    Strings identifiers;
    for (const EntrySend& send : sendSide_->threadSends) identifiers.push_back(send.parameters->identifier().value_or(""));
    return identifiers;
  }

  std::shared_ptr<HVXDService> service_;
  std::shared_ptr<ServiceAccounts> registry_ = std::make_shared<ServiceAccounts>();
  std::shared_ptr<RoomTunnel> room_ = std::make_shared<RoomTunnel>();
  std::shared_ptr<hvx::store::HVXDaemonResourceAvailability> availability_;
};

TEST_F(ResourceAvailabilityTest, WithoutPrioritiesOrClassesSixSingleRescansRunInOrderNoneUrgent) {
  availability_->_resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses({}, std::nullopt,
                                                                                           std::nullopt);
  settle();
  const std::vector<Asked> expected{{200, 1, false}, {200, 0, false}, {200, 2, false},
                                    {100, 1, false}, {100, 0, false}, {100, 2, false}};
  EXPECT_EQ(room_->asked, expected);
  // No identifiers: only what the stores name, and they hold nothing.
  EXPECT_EQ(loops(), (Strings{"0 priority Default class Class A", "0 priority Default class Class C",
                              "0 priority Default class Class D", "0 priority Sync class Class A",
                              "0 priority Sync class Class C", "0 priority Sync class Class D"}));

  // Empty lists count as none.
  room_->asked.clear();
  availability_->_resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses({}, Numbers{},
                                                                                           std::vector<uint32_t>{});
  settle();
  EXPECT_EQ(room_->asked, expected);
}

// A message waiting without budgets of its own is named by no store: only an identifier its
// service lists brings its account into the loop, which sends it.
TEST_F(ResourceAvailabilityTest, AnIdentifierAddsTheAccountsOfTheServicesThatListIt) {
  waiting("m1", 200);
  availability_->_resourceAvailabilityChangedForIdentifiersPriorityDataProtectionClass({"unknown-budget"}, 200,
                                                                                       kClassD);
  settle();
  EXPECT_EQ(loops(), Strings{"0 priority Default class Class D"});
  EXPECT_TRUE(sentIdentifiers().empty());

  availability_->_resourceAvailabilityChangedForIdentifiersPriorityDataProtectionClass({"budget-a"}, 200, kClassD);
  settle();
  // The loop takes the one account, then steps on to the end of its list.
  EXPECT_EQ(loops(), (Strings{"0 priority Default class Class D", "1 priority Default class Class D",
                              "0 priority Default class Class D"}));
  EXPECT_EQ(sentIdentifiers(), Strings{"m1"});
}

TEST_F(ResourceAvailabilityTest, WithoutRoomTheAccountLoopIsNotStarted) {
  waiting("m1", 200);
  room_->room = false;
  availability_->_resourceAvailabilityChangedForIdentifiersPriorityDataProtectionClass({"budget-a"}, 200, kClassD);
  settle();
  EXPECT_EQ(room_->asked.size(), 1u);
  EXPECT_TRUE(loops().empty());
  EXPECT_TRUE(sentIdentifiers().empty());
}

TEST_F(ResourceAvailabilityTest, RoomReportsRescanTheirPriorityAndClassOnTheirConnection) {
  availability_->deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClass(200, 0);
  settle();
  availability_->deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClassOfTypes(100, kClassD,
                                                                                                 Numbers{6});
  settle();
  EXPECT_EQ(room_->asked, (std::vector<Asked>{{200, 0, false}, {100, kClassD, true}}));
  EXPECT_EQ(loops(), (Strings{"0 priority Default class Class C", "0 priority Sync class Class D"}));

  // The types form names the accounts whose waiting messages are of those types.
  waiting("cloud", 100, 6);
  availability_->deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClassOfTypes(100, kClassD,
                                                                                                 Numbers{4});
  settle();
  EXPECT_TRUE(sentIdentifiers().empty()) << "no waiting message of type 4";
  availability_->deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClassOfTypes(100, kClassD,
                                                                                                 Numbers{6});
  settle();
  EXPECT_EQ(sentIdentifiers(), Strings{"cloud"});

  // An urgent report goes to the urgent-space handling only: one loop at 300 per class, no room
  // question of its own.
  room_->asked.clear();
  const size_t before = loops().size();
  availability_->deliveryControllerHasSpaceforUrgentMessagesDataProtectionClassOfTypes(1, Numbers{4, 2});
  settle();
  EXPECT_TRUE(logged("Handling Space Becoming available for urgent local messages"));
  const Strings after = loops();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back(), "0 priority URGENT class Class A");
  EXPECT_TRUE(room_->asked.empty());
}

}  // namespace
}  // namespace handoff_test
