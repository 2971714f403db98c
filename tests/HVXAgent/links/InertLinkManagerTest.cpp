#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/globallink/inert/InertGlobalLinkFactory.h"
#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "HVXAgent/links/api/HVXGlobalLink.h"
#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/api/HVXLinkManager.h"
#include "HVXAgent/links/inert/InertCellularLinkMonitor.h"
#include "HVXAgent/links/inert/InstallInertLinksFactories.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"

namespace {

// The manager needs a delegate to be created with, but no test here expects a callback, so the
// methods do nothing.
class InertLinksTestDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer*,
                                                    const OptionalID&, const OptionalID&) override {
    return false;
  }
};

// Counts the callbacks, so a test can show that adding and removing the delegate does not trigger
// one.
class InertLinksTestCellularDelegate : public HVXCellularLinkDelegate {
 public:
  void cellularRATDidChange() override { ++changes; }
  int changes = 0;
};

// Each error a handler got, with where it ran.
struct InertLinksHandlerCall {
  std::optional<HVXError> error;
  bool onMain = false;
};

class InertLinkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both sets of factories go in before the manager is created, so that nothing it makes can
    // come from anywhere else.
    hvx::links::installInertFactories();
    hvx::globallink::installInertFactories();
    manager_ = HVXLinkManager::initWithDelegate(delegate_);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use manager_
    // without checking it.
    ASSERT_TRUE(manager_);
  }
  void TearDown() override { hvx::Instances::resetForTesting(); }

  HVXLinkManager::ErrorHandler recordingHandler() {
    // The handler keeps a bare pointer to the fixture, so it must have run, or been dropped,
    // before the fixture is destroyed. The tests run the ready work themselves before they end.
    return [this](const std::optional<HVXError>& error) {
      calls_.push_back({error, platform::Queue::isMainThread()});
    };
  }

  // Declared first, so the engine is built before the members below and destroyed after them. Work
  // they post or drop while going away still finds it.
  platform::TestEngine engine_;
  std::shared_ptr<InertLinksTestDelegate> delegate_ = std::make_shared<InertLinksTestDelegate>();
  std::shared_ptr<HVXLinkManager> manager_;
  std::vector<InertLinksHandlerCall> calls_;
};

}  // namespace

TEST_F(InertLinkManagerTest, SendsAnswerNotConnectedAndReleaseOnlyBuffersTheyOwn) {
  HVXLinkPacketBuffer* owned = HVXLinkPacketBufferCreateWithStart(0);
  // The send takes over this buffer and releases it even though nothing was sent, so `owned` must
  // not be used after this line.
  EXPECT_EQ(manager_->sendPacketBufferToDeviceUniqueIDCbuuid(owned, std::nullopt, std::string("peer")),
            HVXLinkSendResultNotConnected);  // released: AddressSanitizer reports a leak otherwise

  hvx::LinkPacketBufferPtr kept(HVXLinkPacketBufferCreateWithStart(0));
  // The flag tells the manager to leave the buffer alone. Without it the buffer would be freed
  // twice: once by the send and again when `kept` goes out of scope.
  kept->callerOwned = 1;
  // An arbitrary mark, read back after the send to show that the buffer was neither freed nor
  // changed.
  kept->length = 3;
  EXPECT_EQ(manager_->sendPacketBufferToDeviceUniqueIDCbuuid(kept.get(), std::nullopt, std::nullopt),
            HVXLinkSendResultNotConnected);
  EXPECT_EQ(kept->length, 3);  // still ours, and still alive
  EXPECT_FALSE(manager_->isConnectedToDeviceID("peer"));
  EXPECT_EQ(manager_->currentDefaultDeviceLinkType(), HVXLinkTypeNone);
}

// Four operations with handlers are started, three of them before the key exchange. The call count
// goes from 0 to 1 with the key exchange and reaches 4 once the engine has run.
TEST_F(InertLinkManagerTest, EachHandlerIsCalledOnceWithItsNoLinkError) {
  struct Expected {
    const char* domain;
    const char* description;
    bool onMain;
  };
  manager_->connectGlobalLinkSessionInfoConnectReadyHandler("session", {}, recordingHandler());
  manager_->processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler("device", {1, 2},
                                                                                     recordingHandler());
  manager_->createConnectionDataForDeviceLocalPartyIDDataReadyHandler(
      "device", "party", [this](const std::optional<hvx::Data>& data, const std::optional<HVXError>& error) {
        EXPECT_FALSE(data);
        calls_.push_back({error, platform::Queue::isMainThread()});
      });
  // The key-exchange handler runs at once, on the calling thread; the others are posted.
  ASSERT_EQ(calls_.size(), 0u);
  manager_->sendSKEDataSkeDataCompletionHandler("session", {9}, recordingHandler());
  ASSERT_EQ(calls_.size(), 1u);
  engine_.runReady();

  // The list follows the order in which the handlers run, not the order of the calls above. The
  // key exchange was started last but comes first because it does not wait for the engine; the
  // posted three follow in the order they were started.
  const std::vector<Expected> expected = {
      {"LinkManager", "there is no link for sendSKEData", true},
      {"GlobalLink", "No GlobalLink is found.", true},
      {"UDPGlobalLink", "No UDPGlobalLink is found", true},
      {"UDPGlobalLink", "No UDPGlobalLink is found", true},
  };
  // The loop below indexes calls_ by the expected list, so a difference in size has to stop the
  // test first.
  ASSERT_EQ(calls_.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(calls_[i].error) << i;
    EXPECT_EQ(calls_[i].error->domain(), expected[i].domain);
    EXPECT_EQ(calls_[i].error->code(), 8006);
    EXPECT_EQ(calls_[i].error->localizedDescription(), expected[i].description);
    EXPECT_EQ(calls_[i].onMain, expected[i].onMain);
  }

  // Without a link a disconnect's handler is not called, as the link manager's own rule says.
  manager_->disconnectGlobalLinkCompletionHandler("session", recordingHandler());
  engine_.runReady();
  EXPECT_EQ(calls_.size(), expected.size());
  // Operations without handlers and absent handlers are harmless.
  manager_->connectGlobalLinkSessionInfoConnectReadyHandler("session", {}, nullptr);
  manager_->sendSKEDataSkeDataCompletionHandler("session", {}, nullptr);
  int32_t raw = 5, strength = 6, grade = 7;
  manager_->currentCellularSignalStrengthSignalRawSignalStrengthSignalGrade("session", &raw, &strength, &grade);
  // 5 + 6 + 7 is 18, so the sum still holds if the three outputs are left as they were. Callers
  // must therefore set their own starting values, as nothing is written without a link.
  EXPECT_EQ(raw + strength + grade, 18);
  // Runs whatever the calls with null handlers may have posted, so that a posted call to an empty
  // handler would show up within this test.
  engine_.runReady();
}

// Creating a link yields null and not an object that fails later, so code that asks for one must
// check the result.
TEST_F(InertLinkManagerTest, TheInertGlobalLinkFactoryMakesNoLinks) {
  EXPECT_FALSE(HVXGlobalLink::initWithDeviceUniqueIDCbuuid(std::nullopt, "session"));
  EXPECT_FALSE(HVXUDPGlobalLink::initWithDeviceUniqueIDCbuuid(std::string("device"), "peer"));
}

TEST_F(InertLinkManagerTest, TheCellularMonitorWithoutTelephonyRefusesAndKeepsDelegatesOnce) {
  std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::sharedInstance();
  ASSERT_TRUE(monitor);
  EXPECT_FALSE(monitor->cellularDataInterfaceName());
  EXPECT_EQ(monitor->radioAccessTechnology(), 0u);
  EXPECT_EQ(monitor->cellularMTU(), 0u);
  // Only the address family is set and the rest is zero, which is enough because both calls are
  // expected to refuse whatever the address.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  const auto* sa = reinterpret_cast<const sockaddr*>(&any);
  EXPECT_FALSE(monitor->setPacketNotificationFilterRemoteUniqueTag(sa, sa, 1));
  EXPECT_FALSE(monitor->dropIPPacketsLocalAddressRemoteAddressIsRelay({hvx::ValueDictionary()}, sa, sa, false));
  int32_t raw = 1, strength = 2, grade = 3;
  monitor->currentCellularSignalStrengthSignalStrengthSignalGrade(&raw, &strength, &grade);
  // Each value gets its own decimal place: 1, 2 and 3 give 123. Two swapped outputs would change
  // the result, which a plain sum would not show.
  EXPECT_EQ(raw * 100 + strength * 10 + grade, 123);

  auto delegate = std::make_shared<InertLinksTestCellularDelegate>();
  monitor->addCellularLinkDelegate(delegate);
  // Adding the same delegate again and adding null must both leave the count at 1. One removal is
  // then enough to bring it to 0, even after two additions.
  monitor->addCellularLinkDelegate(delegate);
  monitor->addCellularLinkDelegate(nullptr);
  // The cast is unchecked and relies on SetUp having installed the inert factories. It is needed
  // because the count is read through the inert class.
  auto& inert = static_cast<hvx::links::InertCellularLinkMonitor&>(*monitor);
  EXPECT_EQ(inert.delegateCount(), 1u);
  monitor->removeCellularLinkDelegate(delegate);
  EXPECT_EQ(inert.delegateCount(), 0u);
  EXPECT_EQ(delegate->changes, 0);
}
