// Every header of core/api in an executable that links hvx_core_api and nothing of the core
// library, as another subsystem's library does: its classes are reached through the instance
// table, with whatever stands behind them (here a fake, in halvixd the core's own objects).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/core/api/ArgumentKind.h"
#include "HVXAgent/core/api/ArgumentTypes.h"
#include "HVXAgent/core/api/DaemonMessagePipeline.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/core/api/HVXDaemonMIGInterfaceDelegate.h"
#include "HVXAgent/core/api/HVXDaemonMIGQueryInterface.h"
#include "HVXAgent/core/api/HVXDaemonMIGQueryInterfaceDelegate.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/api/HVXDaemonSelfAlias.h"
#include "HVXAgent/core/api/HVXDevicePropertiesStateNotifier.h"
#include "HVXAgent/core/api/HVXRestrictions.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"

namespace {

// Both overrides write to one list, so a test can check the order of calls across the two methods
// as well as their arguments.
class RecordingNotifier final : public HVXDevicePropertiesStateNotifier {
 public:
  // The text puts the ID first, then state, then property: state 1 and property 3 for WATCH-1 are
  // kept as "WATCH-1 1/3", so swapped numbers would show.
  void setStateForPropertyDeviceUniqueID(uint64_t state, uint64_t property, const std::string& uniqueID) override {
    calls.push_back(uniqueID + " " + std::to_string(state) + "/" + std::to_string(property));
  }
  void updateStateForDeviceWithUniqueID(const std::string& uniqueID) override { calls.push_back(uniqueID); }
  std::vector<std::string> calls;
};

class CoreApiAloneTest : public ::testing::Test {
 protected:
  void SetUp() override { hvx::Logger::shared().setStandardErrorLoggingEnabled(false); }
  // The instance table and the logger are shared by the whole process. Without this reset, a
  // notifier installed by one test would still be found by the next, and the test that expects
  // absent instances would depend on the order of the tests.
  void TearDown() override {
    hvx::Instances::resetForTesting();
    hvx::Logger::shared().resetSettingsForTesting();
  }
};

// With nothing registered, asking for an instance gives an empty result and does not create one,
// so callers in such an executable have to allow for absence.
TEST_F(CoreApiAloneTest, WithoutFactoriesEveryClassIsAbsent) {
  EXPECT_FALSE(HVXDaemon::sharedInstance());
  EXPECT_FALSE(HVXDServiceController::sharedInstance());
  EXPECT_FALSE(HVXDaemonPriorityQueueController::sharedInstance());
  EXPECT_FALSE(HVXDevicePropertiesStateNotifier::sharedInstance());
  EXPECT_FALSE(HVXRestrictions::sharedInstance());
  EXPECT_FALSE(HVXDaemonMIGQueryInterface::sharedInstance());
  EXPECT_FALSE(hvx::core::DaemonMessagePipeline::sharedInstance());
}

TEST_F(CoreApiAloneTest, CallersReachWhatIsInstalledBehindTheHeader) {
  auto notifier = std::make_shared<RecordingNotifier>();
  // The test keeps its own reference to the notifier, so it can read the calls after they were
  // made through the abstract class.
  hvx::Instances::installForTesting<HVXDevicePropertiesStateNotifier>(notifier);
  HVXDevicePropertiesStateNotifier::sharedInstance()->setStateForPropertyDeviceUniqueID(1, 3, "WATCH-1");
  HVXDevicePropertiesStateNotifier::sharedInstance()->updateStateForDeviceWithUniqueID("WATCH-2");
  EXPECT_EQ(notifier->calls, (std::vector<std::string>{"WATCH-1 1/3", "WATCH-2"}));
}

TEST_F(CoreApiAloneTest, ArgumentKindsAreDescribedWithoutTheClientIpc) {
  // The static assertions are settled while compiling, so a changed null rule or parameter type
  // stops the build; the name lookup is checked at run time.
  static_assert(hvx::argumentKindMayBeNull(hvx::ArgumentKind::Set));
  static_assert(!hvx::argumentKindMayBeNull(hvx::ArgumentKind::BoolByReference));
  static_assert(std::is_same_v<hvx::ArgumentParameter<hvx::ArgumentKind::Int32>, int32_t>);
  EXPECT_STREQ(hvx::argumentKindName(hvx::ArgumentKind::IPCObject), "IPC object");
}

}  // namespace
