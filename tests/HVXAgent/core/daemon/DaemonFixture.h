/*
 * Brings up a whole daemon on the test engine, with factories for its neighbours registered in the
 * process-wide instance table before the daemon exists. SetUp registers them, create or start
 * makes the daemon, the test then reads the call log, the log sink, the fakes' fields and the
 * recorded exit statuses, and TearDown undoes the global state. The shared call log ties this
 * together: factories note creations in it and the recording fakes note their calls, so one
 * ordered list shows both. Fields that the daemon's set-up reads have to be filled before create.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/core/HVXDaemon.h"
#include "HVXAgent/core/HVXDaemonCapabilities.h"
#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"
#include "HVXAgent/metrics/HVXQMTLogging.h"
#include "tests/support/delivery/RecordingMessageDelivery.h"
#include "platform/instances/Instances.h"
#include "platform/log/LogLevel.h"
#include "platform/log/Logger.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/process/Process.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/core/daemon/DaemonNeighbourFakes.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/support/TemporaryDirectory.h"

namespace daemon_test {

// The daemon on the test engine and a temporary root, every neighbour a recording fake whose
// creation and calls land in one log, the system monitor a fresh one the test drives.
class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, so
    // TearDown has to cope with a null daemon_ and a partly filled instance table.
    ASSERT_TRUE(root_.ready());
    hvx::Instances::installForTesting<QLSystemMonitor>(monitor_);

    install<::HVXDAccountController>("HVXDAccountController", accounts_);
    install<::HVXUTunDeliveryController>("HVXUTunDeliveryController", delivery_);
    install<hvx::core::DaemonMessagePipeline>("DaemonMessagePipeline", pipeline_);
    install<::HVXIDStatusQueryController>("HVXIDStatusQueryController", queries_);
    install<::HVXDaemonMIGQueryInterface>("HVXDaemonMIGQueryInterface", queryInterface_);
    install<::HVXDMessageStoreMigrator>("HVXDMessageStoreMigrator", migrator_);
    install<::HVXTrexaAllocator>("HVXTrexaAllocator", relay_);
    install<::HVXCadenzInterface>("HVXCadenzInterface", cadenz_);
    install<::HVXLinkPreferencesManager>("HVXLinkPreferencesManager", links_);
    install<::HVXDeviceHeartbeatCenter>("HVXDeviceHeartbeatCenter", heartbeat_);
    // From here to the pairing manager the fakes are built in place and are not given log_: their
    // creation is noted, but their calls add nothing to the call log, and the fixture keeps no
    // handle to them.
    install<::HVXRestrictions>("HVXRestrictions", std::make_shared<FakeRestrictions>());
    install<::HVXUTunController>("HVXUTunController", std::make_shared<hvx::tunnel::testing::QuietUTunController>());
    install<::HVXVexloRegistrationController>("HVXVexloRegistrationController",
                                              std::make_shared<FakeRegistrationController>());
    install<::HVXDRegistrationPushManager>("HVXDRegistrationPushManager",
                                           std::make_shared<FakeRegistrationPushManager>());
    install<::HVXDRegistrationListener>("HVXDRegistrationListener", std::make_shared<FakeRegistrationListener>());
    install<::HVXCurrentDevice>("HVXCurrentDevice", std::make_shared<FakeCurrentDevice>());
    install<::HVXDSessionController>("HVXDSessionController", std::make_shared<hvx::sessions::testing::RecordingSessionController>());
    install<::HVXEncryptionController>("HVXEncryptionController", std::make_shared<FakeEncryptionController>());
    install<::HVXClientChannelManager>("HVXClientChannelManager", std::make_shared<FakeClientChannelManager>());
    install<::HVXPairingManager>("HVXPairingManager", std::make_shared<hvx::test::FakePairingManager>());
    // The last four are made inside the factory rather than beforehand, so their construction
    // happens when the daemon asks for them and can itself look up the fakes registered above.
    installMade<HVXDServiceController>("HVXDServiceController",
                                       [] { return hvx::core::HVXDServiceController::create(); });
    installMade<HVXDaemonCapabilities>("HVXDaemonCapabilities", [] { return HVXDaemonCapabilities::create(); });
    installMade<HVXDaemonMIGInterface>("HVXDaemonMIGInterface", [] { return std::make_shared<HVXDaemonMIGInterface>(); });
    installMade<::HVXQMTLogging>("HVXQMTLogging", []() -> std::shared_ptr<::HVXQMTLogging> {
      return hvx::metrics::HVXQMTLogging::create(nullptr);
    });
    // Each call makes a fresh delivery and leaves one line, so creations can be counted. The cast
    // gives the lambda the base pointer as its return type.
    PXMessageDelivery::setHTTPMessageDeliveryClass([log = log_] {
      log->note("create HTTP delivery");
      return std::shared_ptr<PXMessageDelivery>(std::make_shared<hvx::delivery::RecordingMessageDelivery>());
    });
    // Keeps the status in exits_ so that a test can check a requested exit. The hook holds a raw
    // this, which is why TearDown has to clear it before the fixture is destroyed.
    platform::Process::setExitHookForTesting([this](int status) { exits_.push_back(status); });
  }

  void TearDown() override {
    // The daemon is released while the instance table still has its neighbours, so a lookup made
    // during its destruction still finds the fakes.
    daemon_.reset();
    hvx::Instances::resetForTesting();
    engine_.runReady();  // lets the closed endpoint's listener finish
    PXMessageDelivery::setHTTPMessageDeliveryClass(nullptr);
    platform::Process::setExitHookForTesting(nullptr);
    platform::SharedPreferenceStore::install(nullptr);
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // The daemon after its synchronous set-up; the deferred step waits on the main queue.
  void create() {
    daemon_ = hvx::core::HVXDaemon::create();
    ASSERT_TRUE(daemon_);
  }
  // The daemon after both phases.
  void start() {
    create();
    engine_.runReady();
  }

  std::shared_ptr<HVXPushHandler> pushHandler() const {
    return HVXPushHandler::sharedInstanceWithPortName(std::string(hvx::core::kHVXDaemonPushPortName));
  }

  // Counts records, not occurrences: a line holding the text twice adds one. Records not marked
  // toStructuredLog are passed over, and without a level all levels count.
  size_t linesContaining(std::string_view text, std::optional<hvx::LogLevel> level = std::nullopt) const {
    size_t count = 0;
    for (const auto& record : logSink_->records()) {
      if (!record.toStructuredLog) continue;
      if (level && record.level != *level) continue;
      count += record.text.find(text) != std::string::npos;
    }
    return count;
  }
  size_t linesEqualTo(std::string_view text) const {
    size_t count = 0;
    for (const auto& record : logSink_->records()) count += record.toStructuredLog && record.text == text;
    return count;
  }
  size_t warningsContaining(std::string_view text) const { return linesContaining(text, hvx::LogLevel::Warning); }

  // The calls logged from index `from` on.
  std::vector<std::string> callsFrom(size_t from) const {
    // The index must not exceed the current size. With five calls logged, 3 returns the last two
    // and 5 an empty list, so the size taken before a step selects just what that step added.
    return std::vector<std::string>(log_->calls.begin() + static_cast<std::ptrdiff_t>(from), log_->calls.end());
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-daemon"};
  std::shared_ptr<hvx::RecordingLogSink> logSink_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scopedLog_{logSink_};
  // Members initialize in declaration order, so log_ has to stay above the fakes that copy it,
  // just as logSink_ has to stay above scopedLog_.
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::shared_ptr<QLSystemMonitor> monitor_ = QLSystemMonitor::create();
  std::shared_ptr<FakeAccountController> accounts_ = std::make_shared<FakeAccountController>(log_);
  std::shared_ptr<FakeUTunDeliveryController> delivery_ = std::make_shared<FakeUTunDeliveryController>(log_);
  std::shared_ptr<FakeMessagePipeline> pipeline_ = std::make_shared<FakeMessagePipeline>(log_);
  std::shared_ptr<FakeIDStatusQueryController> queries_ = std::make_shared<FakeIDStatusQueryController>(log_);
  std::shared_ptr<FakeDaemonMIGQueryInterface> queryInterface_ = std::make_shared<FakeDaemonMIGQueryInterface>(log_);
  std::shared_ptr<FakeMessageStoreMigrator> migrator_ = std::make_shared<FakeMessageStoreMigrator>(log_);
  std::shared_ptr<FakeTrexaAllocator> relay_ = std::make_shared<FakeTrexaAllocator>(log_);
  std::shared_ptr<FakeCadenzInterface> cadenz_ = std::make_shared<FakeCadenzInterface>(log_);
  std::shared_ptr<FakeLinkPreferencesManager> links_ = std::make_shared<FakeLinkPreferencesManager>(log_);
  std::shared_ptr<FakeDeviceHeartbeatCenter> heartbeat_ = std::make_shared<FakeDeviceHeartbeatCenter>(log_);
  std::shared_ptr<hvx::core::HVXDaemon> daemon_;
  std::vector<int> exits_;

 private:
  // The fake, noted as created when the instance table first hands it out.
  template <class Api, class Fake>
  void install(const std::string& name, std::shared_ptr<Fake> fake) {
    // The fake is held under the interface type that the daemon asks for. The factory shares
    // ownership with the fixture's member, so a test reads and changes the same object the daemon
    // uses.
    std::shared_ptr<Api> instance = fake;
    hvx::Instances::installFactoryForTesting<Api>([log = log_, name, instance] {
      log->note("create " + name);
      return instance;
    });
  }
  template <class Api, class Make>
  void installMade(const std::string& name, Make make) {
    // The note comes before make runs, so creations that the new object's constructor triggers in
    // turn are listed after its own "create" line.
    hvx::Instances::installFactoryForTesting<Api>([log = log_, name, make]() -> std::shared_ptr<Api> {
      log->note("create " + name);
      return make();
    });
  }
};

}  // namespace daemon_test
