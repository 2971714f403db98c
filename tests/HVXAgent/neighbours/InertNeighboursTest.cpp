#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXCurrentDevice.h"
#include "HVXAgent/accounts/api/AccountRegistrationSide.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/accounts/api/HVXDRegistrationListener.h"
#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/plist/XmlPlistWriter.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "HVXAgent/core/api/HVXDaemonMIGQueryInterface.h"
#include "HVXAgent/core/api/HVXRestrictions.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/encryption/api/HVXIDStatusQueryController.h"
#include "HVXAgent/encryption/api/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/api/HVXStatusQueryQueue.h"
#include "HVXAgent/lifecycle/api/HVXAccountSync.h"
#include "HVXAgent/links/api/HVXGlobalLink.h"
#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "HVXAgent/links/api/HVXLinkManager.h"
#include "HVXAgent/links/api/HVXLinkPreferencesManager.h"
#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/neighbours/InstallInertNeighbours.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "tests/support/TemporaryDirectory.h"
#include "HVXAgent/relay/api/HVXTrexaAllocator.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/instances/Instances.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/runtime/TestEngine.h"

namespace {

// Gives each test newly installed neighbours. The instance table and the memory of logged messages
// outlive a single test, so both are reset here.
class InertNeighboursTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each message is logged only once until this reset. Without it, the logging test would depend
    // on which tests ran before it.
    hvx::resetNotYetAvailableLogForTesting();
    hvx::installInertNeighbours();
  }
  // Runs before the fixture's members are destroyed, so the neighbours go while the engine still
  // exists.
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // Queued work and timers move only when a test calls runReady or advance, which lets an hour
  // pass without waiting.
  platform::TestEngine engine_;
};

TEST_F(InertNeighboursTest, EveryNeighbourOfTheStartUpExists) {
  // The checks are EXPECTs, so one absent neighbour does not hide others further down the list.
  EXPECT_TRUE(HVXVexloIDRegistrationCenter::sharedInstance());
  EXPECT_TRUE(HVXVexloSMSRegistrationCenter::sharedInstance());
  EXPECT_TRUE(HVXVexloHVXRegistrationCenter::sharedInstance());
  EXPECT_TRUE(HVXDAccountController::sharedInstance());
  EXPECT_TRUE(HVXCurrentDevice::sharedInstance());
  EXPECT_TRUE(HVXDRegistrationListener::sharedInstance());
  EXPECT_TRUE(hvx::accounts::AccountRegistrationSide::sharedInstance());
  EXPECT_TRUE(HVXEncryptionController::sharedInstance());
  EXPECT_TRUE(HVXIDStatusQueryController::sharedInstance());
  EXPECT_TRUE(HVXPublicKeyStorage::sharedInstance());
  EXPECT_TRUE(HVXLinkPreferencesManager::sharedInstance());
  EXPECT_TRUE(HVXRZLinkManager::sharedInstance());
  EXPECT_TRUE(HVXLinkManagerFactory::sharedInstance());
  EXPECT_TRUE(HVXCellularLinkMonitor::sharedInstance());
  EXPECT_TRUE(HVXGlobalLinkFactory::sharedInstance());
  EXPECT_TRUE(HVXUTunController::sharedInstance());
  EXPECT_TRUE(HVXTrexaAllocator::sharedInstance());
  EXPECT_TRUE(HVXDSessionController::sharedInstance());
  EXPECT_TRUE(HVXAccountSync::sharedInstance());
  EXPECT_TRUE(HVXDaemonMIGInterface::sharedInstance());
  EXPECT_TRUE(HVXDaemonMIGQueryInterface::sharedInstance());
  EXPECT_TRUE(HVXRestrictions::sharedInstance());
  EXPECT_TRUE(HVXOTRController::sharedInstance());
  auto delivery = HVXUTunDeliveryController::sharedInstance();
  // Has to stop the test on null, because the next check calls methods through the pointer.
  ASSERT_TRUE(delivery);
  EXPECT_FALSE(delivery->defaultPeerIsConnected() || delivery->defaultPeerIsNearby() ||
               delivery->defaultPeerIsCloudConnected());
}

// The pairing manager gets no inert stand-in: an empty list of paired devices would make the
// service catalogue drop every stored sub-service as stale, while no manager leaves them alone.
TEST_F(InertNeighboursTest, PairingManagerHasNoStandIn) { EXPECT_FALSE(HVXPairingManager::sharedInstance()); }

// Each case hands the operation a completion that counts its calls.
struct CompletionCase {
  const char* name;
  // Wraps the plain counter in whatever completion signature the operation needs, so the loop
  // below can treat operations with different signatures alike.
  std::function<void(std::function<void()> countCall)> callWithCompletion;
};

TEST_F(InertNeighboursTest, EveryOneResultCompletionRunsOnceOnTheMainQueue) {
  // The completions also check the answer they get. An answer that never comes would skip those
  // checks, so the call count after the engine has run is what proves they were made.
  const std::vector<CompletionCase> cases = {
      {"sendHardDeregisterCompletionBlock",
       [](std::function<void()> count) {
         HVXVexloHVXRegistrationCenter::sharedInstance()->sendHardDeregisterCompletionBlock(
             [count] { count(); });
       }},
      {"queryValidatedEmailsForRegistration",
       [](std::function<void()> count) {
         // The caller gets result code 1 and no success, on the main queue, even though it passed
         // no registration.
         HVXVexloHVXRegistrationCenter::sharedInstance()
             ->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(
                 nullptr, true, [count](const auto&, int64_t resultCode, bool succeeded, const hvx::Value&) {
                   EXPECT_EQ(resultCode, 1);
                   EXPECT_FALSE(succeeded);
                   EXPECT_TRUE(platform::Queue::main().isCurrent());
                   count();
                 });
       }},
      {"sendValidateCredential",
       [](std::function<void()> count) {
         // Failure shows here as a null message together with result code 1, so a caller must test
         // the message before using it.
         HVXVexloHVXRegistrationCenter::sharedInstance()->sendValidateCredentialWithDeliveryCompletionBlock(
             nullptr, [count](const std::shared_ptr<HVXBaseMessage>& message, const std::optional<HVXError>&,
                              int64_t resultCode, const std::optional<hvx::ValueDictionary>&) {
               EXPECT_FALSE(message);
               EXPECT_EQ(resultCode, 1);
               count();
             });
       }},
      {"requestIDStatusForIDs",
       [](std::function<void()> count) {
         // The updates are an empty dictionary, not a null value, and the sender's URI comes back
         // unchanged. Success is false although no error is set, so callers can't take a missing
         // error to mean success.
         HVXIDStatusQueryController::sharedInstance()
             ->requestIDStatusForIDsFromIdentityFromURIFromServiceLightQueryAllowQueryCompletionBlock(
                 {"mailto:a@example.com"}, hvx::Value(), "mailto:me@example.com", "com.vexlo.torvik", false, true,
                 [count](const hvx::Value& updates, const std::string& fromURI, const std::string&, bool success,
                         const std::optional<HVXError>& error) {
                   EXPECT_TRUE(updates.dictionaryValue() && updates.dictionaryValue()->size() == 0);
                   EXPECT_EQ(fromURI, "mailto:me@example.com");
                   EXPECT_FALSE(success);
                   EXPECT_FALSE(error);
                   EXPECT_TRUE(platform::Queue::main().isCurrent());
                   count();
                 });
       }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The completion holds a reference to this local counter, so its work has to run before the
    // iteration ends. The two engine calls below see to that.
    int calls = 0;
    testCase.callWithCompletion([&calls] { ++calls; });
    // Guards callers that finish their own set-up after making the request: an answer given during
    // the call would reach them too early.
    EXPECT_EQ(calls, 0) << "answered before the caller returned";
    engine_.runReady();
    // An hour of engine time would bring out a second, delayed answer, such as one from a timeout,
    // and the count would no longer be 1.
    engine_.advance(3600);
    EXPECT_EQ(calls, 1);
  }
}

// Unlike the completions above, these blocks wait for events, and an inert neighbour has none to
// report. They must be accepted and stay silent, even after an hour.
TEST_F(InertNeighboursTest, EventCallbacksAreNeverCalled) {
  int calls = 0;
  HVXIDStatusQueryController::sharedInstance()->addCompletionBlockForUniqueIdentifier(
      [&calls](const hvx::Value&, const std::string&, const std::string&, bool, const std::optional<HVXError>&) {
        ++calls;
      },
      std::string("HVXDaemon"));
  HVXDRegistrationListener::sharedInstance()->addBlockForRegistrationCompletion(
      [&calls](bool, const std::vector<std::shared_ptr<HVXVexloRegistration>>&, const std::optional<HVXError>&) {
        ++calls;
      });
  // This request has no completion at all. Running the engine afterwards shows that the later
  // answer copes with having nobody to call.
  HVXIDStatusQueryController::sharedInstance()
      ->requestIDStatusForIDsFromIdentityFromURIFromServiceLightQueryAllowQueryCompletionBlock(
          {"mailto:a@example.com"}, hvx::Value(), "mailto:me@example.com", "com.vexlo.torvik", false, true, nullptr);
  engine_.runReady();
  engine_.advance(3600);
  EXPECT_EQ(calls, 0);
}

// The engine is not run before the first check, so both blocks must have finished before
// enqueueQueryBlockCleanup returned, with the query ahead of its clean-up.
TEST_F(InertNeighboursTest, StatusQueryQueueRunsEachQueryAtOnceThenItsCleanUp) {
  std::vector<std::string> ran;
  HVXStatusQueryQueue::sharedInstance()->enqueueQueryBlockCleanup([&ran] { ran.push_back("query"); },
                                                                  [&ran] { ran.push_back("cleanup"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"query", "cleanup"}));
  // Without a query the clean-up is skipped as well, so the list keeps its two entries and
  // "orphan" is never added.
  HVXStatusQueryQueue::sharedInstance()->enqueueQueryBlockCleanup(nullptr, [&ran] { ran.push_back("orphan"); });
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(InertNeighboursTest, InertAnswersAreEmpty) {
  auto accounts = HVXDAccountController::sharedInstance();
  // Loading comes first, so the empty lists hold after a load and not merely before one.
  accounts->loadStoredAccounts();
  EXPECT_TRUE(accounts->accounts().empty());
  EXPECT_TRUE(accounts->enabledAccounts().empty());
  EXPECT_FALSE(accounts->accountWithUniqueID("A"));
  EXPECT_FALSE(accounts->isEnabledAccount(std::string("A")));
  // Passes a null service, as the restrictions check below does; both must answer without needing
  // the object.
  EXPECT_FALSE(accounts->existingAccountOnServiceWithTypeLoginID(nullptr, 1, std::string("a@example.com")));
  EXPECT_FALSE(HVXCurrentDevice::sharedInstance()->deviceIdentifier());
  EXPECT_FALSE(HVXRestrictions::sharedInstance()->disableService(nullptr));
  // 0 is the status given for an ID about which nothing is cached.
  EXPECT_EQ(HVXIDStatusQueryController::sharedInstance()->cachedIDStatusForIDFromURIFromService("a", "b", "c"), 0);
  EXPECT_FALSE(HVXIDStatusQueryController::sharedInstance()->currentCacheForService("com.vexlo.torvik"));
}

TEST_F(InertNeighboursTest, AskingAnInertNeighbourLogsNotYetAvailableOnce) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  // The sink must be in place before the first call, because only that call writes the line.
  hvx::ScopedLogSink scope(sink);
  HVXCurrentDevice::sharedInstance()->regenerateDeviceIdentifier();
  HVXCurrentDevice::sharedInstance()->regenerateDeviceIdentifier();
  size_t lines = 0;
  for (const auto& record : sink->records()) {
    // Counts just the lines with this text, so other log output during the calls does not matter.
    if (record.text.find("HVXCurrentDevice regenerateDeviceIdentifier: not yet available") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1u);
}

// Device facts with SMS identification on or off and one product switched off.
std::shared_ptr<PXDeviceSupport> deviceWith(const std::filesystem::path& dir, bool smsIdentification,
                                            const char* productOff) {
  hvx::ValueDictionary facts{{"supportsSMSIdentification", smsIdentification}};
  // With a null productOff no product key is written, and the cases below expect a product without
  // a key to count as supported.
  if (productOff) facts.set(productOff, hvx::Value(false));
  hvx::PlistEncodeResult xml = hvx::XmlPlistWriter::encode(hvx::Value(facts));
  const std::filesystem::path file = dir / "device.plist";
  // The file has to be written before the store that reads it is created. Every call with the same
  // directory overwrites device.plist, so it holds the latest facts only.
  hvx::test::writeFile(file, *xml.bytes);
  return std::make_shared<PXDeviceSupport>(std::make_shared<platform::DeviceFactsStore>(file));
}

TEST_F(InertNeighboursTest, SystemSupportsServiceAnswersFromTheDeviceFacts) {
  struct Case {
    const char* serviceType;
    // Selects the identification that is needed: 0 depends on SMS identification and 1 on
    // supportsVexloIDIdentification. The cases with 2 and -1 expect no support, whatever the facts
    // say.
    int64_t accountType;
    bool smsIdentification;
    // The key of one fact to write as false, or null to switch nothing off.
    const char* productOff;
    bool supported;
  };
  // Support needs both a usable identification for the account type and the matching product.
  // Qalmo with type 0 turns from false to true once SMS identification is on, and switching
  // qalmoSupported off stops Qalmo but not Pellux. Unknown and empty service types get false even
  // with everything on.
  const Case cases[] = {
      {"Qalmo", 1, false, nullptr, true},
      {"Pellux", 1, false, nullptr, true},
      {"Calling", 1, false, nullptr, true},
      {"com.vexlo.private.ferrix.nimbropairing", 1, false, nullptr, true},
      {"Qalmo", 0, false, nullptr, false},  // a phone number needs SMS identification
      {"Qalmo", 0, true, nullptr, true},
      {"Qalmo", 1, false, "supportsVexloIDIdentification", false},
      {"Pellux", 1, false, "pelluxSupported", false},
      {"Calling", 1, false, "callingSupported", false},
      {"Qalmo", 1, false, "qalmoSupported", false},
      {"Pellux", 1, false, "qalmoSupported", true},  // only the matching product counts
      {"com.vexlo.private.ferrix.nimbropairing", 1, false, "halvixSupported", false},
      {"Qalmo", 2, true, nullptr, false},  // a Local account is never registered
      {"Qalmo", -1, true, nullptr, false},
      {"not a service type", 1, true, nullptr, false},
      {"", 1, true, nullptr, false},
  };
  // Declared outside the loop so that the directory lasts as long as the stores that read from it.
  hvx::test::TemporaryDirectory dir;
  for (const auto& c : cases) {
    // A null productOff is replaced by a text, because building a std::string from a null pointer
    // is undefined.
    SCOPED_TRACE(std::string(c.serviceType) + " / " + std::to_string(c.accountType) + " / " +
                 (c.productOff ? c.productOff : "all on"));
    // systemSupportsServiceType takes no device argument and finds the facts through the instance
    // table, so each case's device has to be installed before the question is asked.
    hvx::Instances::installForTesting<PXDeviceSupport>(deviceWith(dir.path(), c.smsIdentification, c.productOff));
    EXPECT_EQ(HVXVexloRegistrationController::systemSupportsServiceType(c.serviceType, c.accountType), c.supported);
  }
}

}  // namespace
