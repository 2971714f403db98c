/*
 * Checks the tunnel controller over fake and packet-pipe interfaces, without real network devices.
 * The fixture builds a controller from UTunTestDependencies and makes the test body stand in for
 * the transport queue, so direct calls run at once while posted work waits for engine_.runReady().
 * Results are read back from the controller's state, the fake link manager's counters and the
 * lines caught by a recording log sink. The logger and the instances are shared by the process, so
 * they are reset between tests and the controller is released first. The last test drives the
 * timing logger alone, moving the clock by hand.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/HVXUTunTimingLogger.h"
#include "HVXAgent/tunnel/UTunController.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/SystemVirtualInterfaceFactory.h"
#include "platform/vif/fake/FakeVirtualInterface.h"
#include "tests/HVXAgent/tunnel/UTunTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::tunnel::UTunController;

// Counts matching records, not occurrences: the bool from the comparison adds 0 or 1, so a record
// holding the text twice still counts once.
size_t linesContaining(const hvx::RecordingLogSink& sink, const std::string& text) {
  size_t count = 0;
  for (const hvx::LogRecord& record : sink.records()) count += record.text.find(text) != std::string::npos;
  return count;
}

class UTunControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before a controller exists, because create() is expected to make and start the link
    // manager on the transport thread without a runReady() in between.
    engine_.setTestBodyQueue(platform::transportQueue());  // the tunnel's queue
    hvx::Logger::shared().resetSettingsForTesting();
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    // A fatal failure in SetUp keeps the test body from running, so no test works on a missing
    // root.
    ASSERT_TRUE(root_.ready());
  }
  void TearDown() override {
    // Goes before the instances are reset, so that the controller is torn down while what it may
    // use is still there.
    controller_.reset();
    hvx::Instances::resetForTesting();
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // Can be called again in one test: the new controller is created first, and only then does the
  // assignment let go of the old one.
  void make(std::shared_ptr<platform::VirtualInterfaceFactory> interfaces =
                std::make_shared<platform::FakeVirtualInterfaceFactory>()) {
    controller_ = UTunController::create(dependencies_.make(std::move(interfaces)));
    ASSERT_TRUE(controller_);
  }

  // The hook as the daemon runs it: the domain's "customTest", then a reload.
  void runHook(int64_t value) {
    ASSERT_TRUE(QLSetDomainIntForKey(hvx::tunnel::kUTunSettingsDomain, "customTest", value));
    controller_->reloadSettings();
    // Lets the work queued by the reload finish, so that callers can check the log straight away.
    engine_.runReady();
  }

  // Members are destroyed in reverse order, so the engine outlives everything below it. The scoped
  // sink must follow log_, which initializes it.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-utun"};
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scopedLog_{log_};
  hvx::test::tunnel::UTunTestDependencies dependencies_;
  std::shared_ptr<UTunController> controller_;
};

// One value of the "customTest" setting with the log lines it must produce. The name becomes part
// of the test's name, so it must be unique and made of letters, digits and underscores.
struct HookCase {
  const char* name;
  int64_t value;
  std::vector<std::string> lines;  // each logged once, on an internal install only
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HookCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class UTunControllerHooks : public UTunControllerTest, public ::testing::WithParamInterface<HookCase> {};

}  // namespace

TEST_F(UTunControllerTest, MakesAndStartsItsLinkManagerOnTheTransportThreadAsItsDelegate) {
  make();
  EXPECT_EQ(controller_->linkManager(), dependencies_.linkManager);
  EXPECT_TRUE(dependencies_.madeOnTransportThread);
  // No runReady() comes before this, so the start has to happen inside create() itself.
  EXPECT_EQ(dependencies_.linkManager->starts, 1);
  EXPECT_TRUE(dependencies_.linkManager->startedOnTransportThread);
  // The delegate was kept as a weak pointer and locks only while the controller lives. The cast
  // selects the controller's HVXLinkDelegate base, so that pointers to the same subobject are
  // compared.
  EXPECT_EQ(dependencies_.delegate.lock().get(), static_cast<HVXLinkDelegate*>(controller_.get()));
  EXPECT_TRUE(HVXUTunTimingLogger::shared());
  EXPECT_EQ(linesContaining(*log_, "UTun settings: internalInstall YES"), 1u);  // read once, at creation
}

TEST_F(UTunControllerTest, ForwardsTheGlobalLinkCallsOnTheTransportThread) {
  make();
  controller_->startGlobalLinkForDefaultPairedDevice();
  controller_->stopGlobalLink("session-1");
  EXPECT_EQ(dependencies_.linkManager->globalLinkStarts, 0);  // posted, not run yet
  engine_.runReady();
  EXPECT_EQ(dependencies_.linkManager->globalLinkStarts, 1);
  // Comparing the whole vector also rules out a second stop or a stop of another session.
  EXPECT_EQ(dependencies_.linkManager->stoppedGlobalLinks, std::vector<std::string>{"session-1"});
}

TEST_F(UTunControllerTest, ReloadReadsTheDomainAgainAndLogsTheLine) {
  make();
  ASSERT_TRUE(QLSetDomainBoolForKey(hvx::tunnel::kUTunSettingsDomain, "utunReadMultiple", true));
  ASSERT_TRUE(QLSetDomainIntForKey(hvx::tunnel::kUTunSettingsDomain, "utunReadMultipleMaxPackets", 100));
  // Writing to the domain alone changes nothing: the controller keeps the settings it read until
  // it is told to reload.
  EXPECT_FALSE(controller_->settings().vifShouldReadMultiple);
  controller_->reloadSettings();
  engine_.runReady();
  EXPECT_TRUE(controller_->settings().vifShouldReadMultiple);
  // The domain asks for 100 and the controller holds 64, so the value is capped when it is read.
  // The log line below must show the capped number too.
  EXPECT_EQ(controller_->settings().vifMaxPendingPackets, 64u);
  EXPECT_EQ(linesContaining(*log_, "readMultiple YES maxPendingPackets 64"), 1u);
}

// The first device gets as far as making an interface, which is then refused for its kind. The
// controller remembers this, so the second device is turned away before the factory is asked, and
// the message is logged once for both.
TEST_F(UTunControllerTest, PacketPipesSetNoDeviceUpAndSaySoOnce) {
  auto pipes = std::make_shared<platform::FakeVirtualInterfaceFactory>(platform::VirtualInterfaceKind::packetPipe);
  make(pipes);
  for (const char* device : {"device-a", "device-b"}) {
    EXPECT_FALSE(controller_->setupNewDeviceConnectionInfoForCbuuidDeviceUniqueIDDefaultPairedDeviceOptions(
        device, "unique", std::nullopt));
  }
  EXPECT_EQ(controller_->deviceCount(), 0);
  EXPECT_TRUE(controller_->pipeDevicesRefused());
  EXPECT_EQ(linesContaining(*log_, "Paired devices get no tunnel interface"), 1u);
  ASSERT_EQ(pipes->interfaces().size(), 1u);  // the second device did not even try
  // The interface made for the first device must be invalidated on refusal, not left open. The
  // fake factory still lists it, which is why it can be inspected here.
  EXPECT_FALSE(pipes->interfaces()[0]->isValid());
}

TEST_F(UTunControllerTest, TheSystemFactoryOnPipesGivesNoRecordAndOpensAnswer5201) {
  make(std::make_shared<platform::SystemVirtualInterfaceFactory>(platform::VirtualInterfaceBackend::packetPipe));
  EXPECT_FALSE(controller_->setupNewDeviceConnectionInfoForCbuuidDeviceUniqueIDDefaultPairedDeviceOptions(
      std::string(kHVXDefaultPairedDeviceID), std::string(HVXDeviceDefaultPairedDeviceUniqueID), std::nullopt));
  // Optionals tell a completion that never ran (empty) from one that ran and reported -1.
  std::optional<int> socket;
  std::optional<HVXError> error;
  bool onMain = false;
  // The handler writes to locals by reference, so it has to run before the test returns;
  // runReady() below sees to that. No queue is given, and the completion is then expected on the
  // main thread.
  controller_->openSocketWithOptionsQueueCompletionHandler(
      hvx::ValueDictionary{{std::string(HVXOpenSocketOptionCBUUIDKey), "device-a"}}, {},
      [&](const std::optional<std::string>&, uint64_t, const std::optional<HVXUTunController::UUIDBytes>&, uint16_t,
          int fd, const std::optional<HVXError>& e) {
        socket = fd;
        error = e;
        // Sampled inside the handler, since the thread can't be told once the handler has
        // returned.
        onMain = platform::Queue::isMainThread();
      });
  engine_.runReady();
  ASSERT_TRUE(socket);
  EXPECT_EQ(*socket, -1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "HVXUTun");
  EXPECT_EQ(error->code(), 5201);
  EXPECT_EQ(error->localizedDescription().value_or(""),
            "device-a: openSocketWithOptions unable to create new device - cannot continue");
  EXPECT_TRUE(onMain);
}

TEST_F(UTunControllerTest, TwoControllersKeepTheirOwnStateAndLinkManagers) {
  // Only this controller gets packet pipes. The other one uses the default fake interfaces, so a
  // refusal showing up there could only come from shared state.
  make(std::make_shared<platform::FakeVirtualInterfaceFactory>(platform::VirtualInterfaceKind::packetPipe));
  hvx::test::tunnel::UTunTestDependencies otherDependencies;
  std::shared_ptr<UTunController> other =
      UTunController::create(otherDependencies.make(std::make_shared<platform::FakeVirtualInterfaceFactory>()));
  ASSERT_TRUE(other);
  EXPECT_NE(other->linkManager(), controller_->linkManager());
  EXPECT_FALSE(controller_->setupNewDeviceConnectionInfoForCbuuidDeviceUniqueIDDefaultPairedDeviceOptions(
      "device-a", "unique", std::nullopt));
  EXPECT_TRUE(controller_->pipeDevicesRefused());
  EXPECT_FALSE(other->pipeDevicesRefused());  // the refusal is the first controller's alone
  EXPECT_EQ(otherDependencies.delegate.lock().get(), static_cast<HVXLinkDelegate*>(other.get()));
}

TEST_F(UTunControllerTest, FailedInterfaceCreationLeavesNoRecord) {
  auto fakes = std::make_shared<platform::FakeVirtualInterfaceFactory>();
  // The chosen text serves as a marker: finding it once in the log shows that the factory's error
  // is passed on and not replaced or repeated.
  fakes->failCreationWith("no devices today");
  make(fakes);
  EXPECT_FALSE(controller_->setupNewDeviceConnectionInfoForCbuuidDeviceUniqueIDDefaultPairedDeviceOptions(
      "device-a", "unique", std::nullopt));
  EXPECT_EQ(controller_->deviceCount(), 0);
  EXPECT_EQ(linesContaining(*log_, "no devices today"), 1u);
}

TEST_P(UTunControllerHooks, RunOnlyOnAnInternalInstall) {
  const HookCase& c = GetParam();
  for (bool internal : {false, true}) {
    SCOPED_TRACE(internal ? "internal install" : "not an internal install");
    // Must be set before make(), because the controller reads it once, at creation. That is also
    // why the loop builds a new controller for each setting.
    dependencies_.internalInstall = internal;
    // The counts below are exact, so lines from the previous round must be gone.
    log_->clear();
    make();
    runHook(c.value);
    for (const std::string& line : c.lines) EXPECT_EQ(linesContaining(*log_, line), internal ? 1u : 0u) << line;
    // The opposite of the check above. For the value 42, a non-internal install logs "Custom Test
    // 42 ignored: not an internal install" once and none of the case's lines.
    EXPECT_EQ(linesContaining(*log_, "Custom Test " + std::to_string(c.value) + " ignored: not an internal install"),
              internal ? 0u : 1u);
  }
}

// The dump shows flags 1 because these cases write no "networkingLogDumpFlags". The value 42 has
// no hook behind it and still gets one line saying so. The last argument turns each case's name
// into the test suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, UTunControllerHooks,
    ::testing::Values(HookCase{"networking_dump", 4, {"Networking log dump (reason Test, flags 1)"}},
                      HookCase{"alert", 6,
                               {"Custom Test 6 - pop alert",
                                "Internal alert CustomTest6 (2017-01-01): Custom Test 6 - Message to pop up for testing"}},
                      HookCase{"unsupported", 42, {"Custom Test - unsupported 42"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(UTunControllerTest, HookZeroOrAbsentDoesNothing) {
  make();
  // The log also holds what make() wrote before the key was set, so the two counts cover the
  // absent key as well as the zero.
  runHook(0);
  EXPECT_EQ(linesContaining(*log_, "Custom Test"), 0u);
  EXPECT_EQ(linesContaining(*log_, "Networking log dump"), 0u);
}

TEST_F(UTunControllerTest, NetworkingDumpTakesItsFlagsFromTheDomain) {
  make();
  ASSERT_TRUE(QLSetDomainIntForKey(hvx::tunnel::kUTunSettingsDomain, "networkingLogDumpFlags", 6));
  runHook(4);
  EXPECT_EQ(linesContaining(*log_, "Networking log dump (reason Test, flags 6)"), 1u);
}

// Runs the hook that uses up descriptors under a lowered limit, then checks that a new socket can
// still be opened.
TEST_F(UTunControllerTest, DescriptorLimitHookGivesBackEverySocketItMade) {
  make();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A low limit keeps the test small: a few sockets above what is open now.
  int highest = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A new descriptor takes the lowest free number, so this one shows where the free numbers begin.
  ASSERT_GE(highest, 0);
  ::close(highest);
  rlimit low = saved;
  // Descriptor numbers must stay below the soft limit: if highest is 12, the limit is 20 and 12 to
  // 19 can be used. The hard limit is left alone, so the soft one can be raised again without
  // privileges.
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  runHook(5);
  // Tried while the low limit still holds. After the restore a socket would open even if the hook
  // had kept its own.
  const int after = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_GE(after, 0) << "the hook left the process without descriptors";
  if (after >= 0) ::close(after);
  EXPECT_EQ(linesContaining(*log_, "Custom Test 5 - simulate reaching file descriptor limit"), 1u);
  // How many sockets the hook can make depends on which numbers are free, so only a minimum is
  // checked.
  EXPECT_GE(linesContaining(*log_, "Custom Test 5 - made new socket"), 1u);
  EXPECT_EQ(linesContaining(*log_, "Custom Test 5 - closed the"), 1u);
}

TEST(UTunTimingLoggerTest, PrintsABatchOnlyWithTheRecordMoreThanASecondAfterItsFirst) {
  platform::TestEngine engine;
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  auto log = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(log);
  // A logger of the test's own, not the shared one, so that no other events get into the batch.
  HVXUTunTimingLogger logger;
  // The clock and the timestamps given to the events move in step: 10, 10.6, 11 and 11.1.
  engine.advance(10);
  logger.addEvent(nullptr);  // nothing: no batch starts
  logger.addEvent(HVXUTunTimingLogger::outgoingEventWithTimestampDurationProcessTimeCompressionTimeSendTimeBytes(
      10, 0.5, 0.25, 0.125, 0.0625, 1200));
  engine.advance(0.6);
  logger.addEvent(HVXUTunTimingLogger::incomingEventWithTimestampDurationProcessTimeCompressionTimeKernelTimeBytes(
      10.6, 0.001, 0.002, 0.003, 0.004, 64));
  engine.advance(0.4);  // exactly 1 s after the first: still the same batch
  logger.addEvent(HVXUTunTimingLogger::kernelTestEventWithTimestampKernelTimeBytes(11, 0.5, 7));
  EXPECT_EQ(linesContaining(*log, "Timing events:"), 0u);
  EXPECT_EQ(logger.pendingEvents(), 3u);
  // Now 1.1 s after the first record, so the next one closes the batch. It is printed with the
  // others and then nothing is pending.
  engine.advance(0.1);
  logger.addEvent(HVXUTunTimingLogger::kernelTestEventWithTimestampKernelTimeBytes(11.1, 0.25, 8));
  ASSERT_EQ(linesContaining(*log, "Timing events:"), 1u);
  EXPECT_EQ(logger.pendingEvents(), 0u);
  std::string text;
  for (const hvx::LogRecord& record : log->records()) {
    if (record.text.find("Timing events:") != std::string::npos) text = record.text;
  }
  EXPECT_NE(text.find("                [  timestamp  ]        total-time   processing-time  compression-only"), std::string::npos);
  // The fourth number is the send time of an outgoing event. In a kernel test row that column
  // holds the kernel time, and the three columns before it show a dash.
  EXPECT_NE(text.find(" o              [000010.000000]        0.500000000       0.250000000       0.125000000       0.062500000              1200\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find(" i              [000010.600000]"), std::string::npos);
  EXPECT_NE(text.find(" k              [000011.100000]                  -                 -                 -       0.250000000                 8\n"),
            std::string::npos) << text;
  // A new batch begins with the next record.
  engine.advance(0.5);
  // This is 1.6 s after the very first record, yet nothing is printed: the printed batch is gone,
  // and this record is the first of a new one.
  logger.addEvent(HVXUTunTimingLogger::kernelTestEventWithTimestampKernelTimeBytes(11.6, 0.1, 1));
  EXPECT_EQ(linesContaining(*log, "Timing events:"), 1u);
  EXPECT_EQ(logger.pendingEvents(), 1u);
  // There is no fixture here to undo the change to the shared logger.
  hvx::Logger::shared().resetSettingsForTesting();
}
