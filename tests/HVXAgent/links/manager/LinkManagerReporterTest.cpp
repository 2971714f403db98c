// The link report through its FIFO: the clock's start, the 30 s limit, the whole text, the 5 s
// timer a reader starts and its end when the reader leaves, and the FIFO's private place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "HVXAgent/links/api/HVXLinkServiceUsageSource.h"
#include "HVXAgent/links/manager/HVXLinkManagerReportTexts.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Clock.h"
#include "tests/HVXAgent/links/manager/LinkManagerTestSupport.h"

using namespace hvx::test::linkmanager;

namespace {

// Each report opens with this line, so the tests look for it with rfind(text, 0), which matches at
// position 0 alone and so means "starts with".
const std::string kReporterSeparator = std::string(55, '=') + "\n";
const std::string kReporterSixTabs(6, '\t');

// A link whose report is one line naming it, marked "*" when current; none when `silent`.
class ReporterTestLink final : public ScriptedLinkOf<HVXLink> {
 public:
  ReporterTestLink(std::string name, bool silent)
      : ScriptedLinkOf<HVXLink>(std::move(name), HVXLinkStateConnected, 10), silent_(silent) {}
  // The line is built from linkTypeString(), which returns the name given to the constructor. A
  // silent link answers nullopt, and the report then has no line for it, not even an empty one.
  std::optional<std::string> generateLinkReportIsCurrentLink(double, bool isCurrent) override {
    if (silent_) return std::nullopt;
    return std::string(isCurrent ? "*" : " ") + linkTypeString() + "\n";
  }

 private:
  bool silent_;
};

// The per-service counters, as the test sets them.
class ReporterTestUsage final : public HVXLinkServiceUsageSource {
 public:
  // Returns a copy of the map, so a test can replace `usage` between two reports. The check on the
  // ID holds the manager to asking about the default device.
  std::map<std::string, HVXServiceStatistics> onTransportThread_UsageForDevice(const std::string& deviceID) override {
    EXPECT_EQ(deviceID, kLinkManagerDefaultKey);
    return usage;
  }
  std::map<std::string, HVXServiceStatistics> usage;
};

// Builds one queue's entry in the form the delivery side hands out. The delivered counts are fixed
// at 0, which is why each expected queue line ends in "0 msgs     0 B processed".
hvx::Value reporterTestQueue(int64_t messages, int64_t bytes, double lastDelivered) {
  hvx::ValueDictionary statistics;
  statistics.set(hvx::links::kHVXLocalDeliveryQueueStatMessageCountKey, hvx::Value(messages));
  statistics.set(hvx::links::kHVXLocalDeliveryQueueStatBytesKey, hvx::Value(bytes));
  statistics.set(hvx::links::kHVXLocalDeliveryQueueStatDeliveredMessageCountKey, hvx::Value(int64_t{0}));
  statistics.set(hvx::links::kHVXLocalDeliveryQueueStatDeliveredBytesKey, hvx::Value(int64_t{0}));
  statistics.set(hvx::links::kHVXLocalDeliveryQueueStatsLastDeliveredTimeKey, hvx::Value(lastDelivered));
  return hvx::Value(std::move(statistics));
}

// An internal install's manager in a temporary root, TZ=UTC, SIGPIPE ignored as the daemon's
// signal sources do.
class LinkManagerReporterTest : public LinkManagerFixture {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/hvx-link-reporter-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The root is set before the base SetUp runs, because managers are made there and below, and
    // the FIFO's path is taken from the root.
    platform::RootDirectory::setCurrent(root_);
    // The value is copied into a string at once, since the setenv that follows may invalidate the
    // pointer getenv returned.
    if (const char* zone = std::getenv("TZ")) savedZone_ = zone;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Writing to a FIFO whose reader has closed raises SIGPIPE, whose default action ends the
    // process. Ignored, the write fails with EPIPE instead, which the test of a leaving reader
    // needs in order to go on.
    savedPipe_ = std::signal(SIGPIPE, SIG_IGN);
    LinkManagerFixture::SetUp();
    // The base SetUp installs controller_ for this same interface, so delivery_ has to be
    // installed after it to be the one the reports ask.
    hvx::Instances::installForTesting<::HVXLinkDeliveryDelegate>(delivery_);
    hvx::Instances::installForTesting<::HVXLinkServiceUsageSource>(usage_);
    manager_ = makeInternalManager();
  }
  // Undoes SetUp in an order that matters: the reader closes, the base drops the manager, and only
  // then do SIGPIPE, the time zone and the root go back. The directory is removed last, when the
  // fixture's manager no longer uses it.
  void TearDown() override {
    closeReader();
    LinkManagerFixture::TearDown();
    std::signal(SIGPIPE, savedPipe_);
    if (savedZone_) {
      ::setenv("TZ", savedZone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    platform::RootDirectory::setCurrent({});
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing
    // out of TearDown.
    std::filesystem::remove_all(root_, ignored);
  }

  std::shared_ptr<hvx::links::HVXLinkManager> makeInternalManager() {
    hvx::links::HVXLinkManagerSettings settings;
    settings.isInternalInstall = true;
    settings.withBluetoothClassic = false;
    auto manager = makeManager(std::move(settings));
    // The hook belongs to one manager, so the one the base SetUp put on its own manager does not
    // carry over and each new manager needs it again.
    manager->setHandshakeHookForTesting([](bool, bool) { return false; });
    return manager;
  }

  // The process ID ends the name: process 4321 has its FIFO at <root>/tmp/hvx-report.4321.
  std::string fifoPath() const {
    return (root_ / "tmp" / ("hvx-report." + std::to_string(static_cast<unsigned>(::getpid())))).string();
  }
  void openReader() {
    // Without O_NONBLOCK, opening a FIFO for reading waits for a writer, and the manager opens its
    // end later on this same thread, so the test would hang here. The flag also keeps the reads in
    // drain() from waiting.
    reader_ = ::open(fifoPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0) << fifoPath();
  }
  void closeReader() {
    if (reader_ >= 0) ::close(reader_);
    // Setting -1 makes a second call harmless: a test may close the reader itself and TearDown
    // calls this again.
    reader_ = -1;
  }
  // Runs what is due and returns what the FIFO holds.
  std::string drain() {
    engine_.runReady();
    std::string text;
    char buffer[4096];
    // Reading ends at 0 (no writer has the FIFO open) or -1 (a writer has it open but nothing is
    // waiting). The bound of 256 rounds of 4096 bytes caps one drain at 1 MiB.
    for (int round = 0; round < 256; ++round) {
      const ssize_t count = ::read(reader_, buffer, sizeof buffer);
      if (count <= 0) break;
      text.append(buffer, static_cast<size_t>(count));
    }
    return text;
  }
  // Moves the clocks to `seconds` after the start and asks for a report then.
  void reportAt(double seconds, bool force) {
    // Times are given as absolute seconds and turned into a step: reportAt(129) after
    // reportAt(100) advances by 29. Naming the present time again advances by 0, and an earlier
    // time would give a negative step.
    engine_.advance(seconds - platform::Clock::monotonicNow());
    manager_->generateLinkReportForceReport(platform::Clock::monotonicNow(), force);
  }

  std::filesystem::path root_;
  std::optional<std::string> savedZone_;
  void (*savedPipe_)(int) = SIG_DFL;
  int reader_ = -1;
  std::shared_ptr<hvx::links::testing::RecordingLinkDelivery> delivery_ =
      std::make_shared<hvx::links::testing::RecordingLinkDelivery>();
  std::shared_ptr<ReporterTestUsage> usage_ = std::make_shared<ReporterTestUsage>();
};

}  // namespace

// The reports are traced at 100, 129, 130 and 131 s. The call at 100 sets the start, at 129 only
// 29 s have passed, and at 130 the full 30 s have, so the limit itself counts as due.
TEST_F(LinkManagerReporterTest, FirstCallStartsTheClockAndUnforcedReportsWaitThirtySeconds) {
  openReader();
  // Forced on purpose: even force does not get a report out of the first call, as there is no
  // earlier time to measure from.
  reportAt(100, true);
  EXPECT_EQ(drain(), "") << "the first call only records the time";
  reportAt(129, false);
  EXPECT_EQ(drain(), "");
  EXPECT_FALSE(manager_->isReporterFileOpen());
  reportAt(130, false);
  EXPECT_EQ(drain().rfind(kReporterSeparator, 0), 0u);
  EXPECT_TRUE(manager_->isReporterFileOpen());
  // One second after the report at 130, far below the limit, so force alone explains this report.
  // Its "1.0s" shows that the interval runs from the last report and not from the first call.
  reportAt(131, true);
  EXPECT_NE(drain().find("(for 1.0s)"), std::string::npos) << "a forced report always runs";
}

// Compares one report character by character, then makes a second one at the same instant to see
// which figures start again and which are carried on. Links A and B are filed for the default
// device and C for another peer, so the text also shows that links of all peers are listed.
TEST_F(LinkManagerReporterTest, ReportCarriesEverySectionInItsExactText) {
  auto current = std::make_shared<ReporterTestLink>("ReportLinkA", false);
  auto silent = std::make_shared<ReporterTestLink>("ReportLinkB", true);
  auto other = std::make_shared<ReporterTestLink>("ReportLinkC", false);
  for (const auto& [link, key] : {std::pair{current, "HVXLinkReportAKey"}, std::pair{silent, "HVXLinkReportBKey"}}) {
    link->setCbuuid(kLinkManagerDefaultKey);
    manager_->fileLinkForDeviceIDLinkKey(link, kLinkManagerDefaultKey, key);
  }
  current->setState(HVXLinkStateConnected);
  // Just this link reports its connect, so it becomes the current one and gets the "*" in the
  // text.
  manager_->linkDidConnectForDeviceUniqueIDCbuuid(current, std::nullopt, kLinkManagerDefaultKey);
  other->setCbuuid(kLinkManagerPeerA);
  manager_->fileLinkForDeviceIDLinkKey(other, kLinkManagerPeerA, "HVXLinkReportCKey");
  // Both links were built as connected with overhead 10, equal to the current link. Putting them
  // in the connecting state leaves ReportLinkA as the sole link that can be chosen.
  silent->setState(HVXLinkStateConnecting);
  other->setState(HVXLinkStateConnecting);

  delivery_->present = true;
  delivery_->sync.set("sync-q", reporterTestQueue(1, 100, 0));
  delivery_->sending.set("sending-q", reporterTestQueue(2, 50, 12));
  delivery_->incoming.set("com.x", hvx::Value(int64_t{2}));
  // The four numbers are packets sent, packets received, bytes sent and bytes received: 3 and 2048
  // become "3 pkts     2 KB" on the Tx line, 1 and 1024 become "1 pkts     1 KB" on the Rx line.
  usage_->usage = {{"svc", {3, 1, 2048, 1024}}};

  openReader();
  // This first call writes nothing and fixes the start at 100 s, so the report at 140 covers 40 s.
  reportAt(100, false);
  for (int i = 0; i < 2; ++i) {
    HVXLinkPacketBuffer* buffer = packet(0x01, 100);
    buffer->defaultPairedDevice = 1;
    manager_->sendPacketBufferToDeviceUniqueIDCbuuid(buffer, std::nullopt, kLinkManagerDefaultKey);
  }
  // No link is filed for this peer, so the packet is dropped and gives the "Dropped      1 pkts"
  // line. It adds nothing to the Tx figures.
  manager_->sendPacketBufferToDeviceUniqueIDCbuuid(packet(0x01, 100), std::nullopt, std::string("nobody"));
  reportAt(140, false);

  // The rate is 2 packets of 100 B, so 1600 bits over 40 s, or 40 bps. The time is 140 s after the
  // test clock's midnight, 00:02:20. The tabs after a name depend on its width so that the figures
  // line up at column 64: "sync-q" ends at column 14 and takes 7 tabs, "sending-q" ends at 17,
  // past the next tab stop, and takes 6.
  const std::string expected =
      kReporterSeparator + "2024-01-01 00:02:20.000000 UTC  LocalDelivery Connected\n" +
      "Sync priority messages queued:\n" + "        sync-q\t" + kReporterSixTabs +
      "  1 msgs   100 B pending,     0 msgs     0 B processed\n" +
      "\n\tTotal\t\t\t\t\t\t\t  1 msgs   100 B pending,     0 msgs     0 B processed\n" +
      "\nDefault priority messages queued:\n\tNone\n" + "\nUrgent priority messages queued:\n\tNone\n" +
      "\nUrgent Cloud priority messages queued:\n\tNone\n" + "\nMessages being sent:\n" + "        sending-q\t" +
      std::string(5, '\t') + "  2 msgs    50 B pending,     0 msgs     0 B processed\n" +
      "\n\tTotal\t\t\t\t\t\t\t  2 msgs    50 B pending,     0 msgs     0 B processed\n" +
      "\nIncoming messages not claimed yet:\n" + "\tcom.x\t" + kReporterSixTabs + "  2 msgs\n" +
      "\n\tTotal\t\t\t\t\t\t\t  2 msgs\n" +
      "                            Since last report (for 40.0s)\tCumulative total\n" + "*ReportLinkA\n" +
      " ReportLinkC\n" + "  Combined              Tx      2 pkts   200 B    40 bps          2 pkts   200 B\n" +
      "                        Rx      0 pkts     0 B     0 bps          0 pkts     0 B\n" +
      "                   Dropped      1 pkts                            1 pkts" + "\n\nStreaming Usage Statistics:\n" +
      "\tsvc\t" + kReporterSixTabs + "\tTx\t    3 pkts     2 KB      3 pkts     2 KB\n" + std::string(8, '\t') +
      "\tRx\t    1 pkts     1 KB      1 pkts     1 KB\n" + "\n";
  EXPECT_EQ(drain(), expected);

  // Over no elapsed time the rate is 0; a service gone from the tunnel's answer keeps its line.
  delivery_->present = false;
  // Emptied queues must still print their headings, each with "None" below it.
  delivery_->sync = {};
  delivery_->sending = {};
  delivery_->incoming = {};
  usage_->usage = {};
  HVXLinkPacketBuffer* buffer = packet(0x01, 100);
  buffer->defaultPairedDevice = 1;
  manager_->sendPacketBufferToDeviceUniqueIDCbuuid(buffer, std::nullopt, kLinkManagerDefaultKey);
  // The clock does not move, so the interval is 0 s and the report has to be forced.
  reportAt(140, true);
  const std::string again = drain();
  EXPECT_NE(again.find("LocalDelivery Disconnected\n"), std::string::npos) << again;
  EXPECT_NE(again.find("\nIncoming messages not claimed yet:\n\tNone\n"), std::string::npos) << again;
  EXPECT_NE(again.find("(for 0.0s)"), std::string::npos) << again;
  // The interval figures began again after the report at 140 and hold just the one new packet,
  // while the total goes from 2 to 3 packets and from 200 to 300 B.
  EXPECT_NE(again.find("Tx      1 pkts   100 B     0 bps          3 pkts   300 B\n"), std::string::npos) << again;
  EXPECT_NE(again.find("\tsvc\t" + kReporterSixTabs + "\tTx\t    0 pkts     0 KB      3 pkts     2 KB\n"),
            std::string::npos)
      << again;
}

// Follows the FIFO from closed to open and back. The report at 130 finds no reader, an attempt
// half a second later is not made, and the one at 131 succeeds and starts the timer.
TEST_F(LinkManagerReporterTest, AReaderGetsReportsEveryFiveSecondsUntilItLeaves) {
  reportAt(100, false);
  reportAt(130, false);
  EXPECT_FALSE(manager_->isReporterFileOpen()) << "no reader: the FIFO stays closed";
  EXPECT_FALSE(manager_->hasReporterTimer());

  openReader();
  reportAt(130.5, true);
  EXPECT_FALSE(manager_->isReporterFileOpen()) << "at most one open attempt a second";
  reportAt(131, true);
  ASSERT_TRUE(manager_->isReporterFileOpen());
  EXPECT_TRUE(manager_->hasReporterTimer());
  // Empties the FIFO of the report made at 131, so that the text read after each tick is that
  // tick's own report.
  drain();
  // The ticks fall at 136, 141 and 146 s. Each comes 5 s after the report before it, so the
  // timer's reports are not held to the 30 s limit.
  for (int tick = 1; tick <= 3; ++tick) {
    engine_.advance(5);
    const std::string text = drain();
    EXPECT_EQ(text.rfind(kReporterSeparator, 0), 0u) << tick;
    EXPECT_NE(text.find("(for 5.0s)"), std::string::npos) << tick << text;
  }

  closeReader();
  // The next tick finds no reader, and that is where the manager closes its end and ends the
  // timer. Closing the reader does not by itself change anything in the manager.
  engine_.advance(5);
  EXPECT_FALSE(manager_->isReporterFileOpen());
  EXPECT_FALSE(manager_->hasReporterTimer());
  EXPECT_EQ(engine_.pendingTaskCount(), 0u) << "the timer is gone";
}

TEST_F(LinkManagerReporterTest, FifoLivesInAPrivateDirectoryAndNothingElseIsWrittenInItsPlace) {
  struct stat directory {};
  // lstat does not follow links, so a link in place of the directory or the FIFO would fail these
  // checks.
  ASSERT_EQ(::lstat((root_ / "tmp").c_str(), &directory), 0);
  EXPECT_TRUE(S_ISDIR(directory.st_mode));
  EXPECT_EQ(directory.st_mode & 0777, 0700u);
  struct stat fifo {};
  ASSERT_EQ(::lstat(fifoPath().c_str(), &fifo), 0);
  EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
  EXPECT_EQ(manager_->reporterFile(), fifoPath());

  // A later manager removes the FIFOs left behind, and refuses a link or a file put in its place.
  const std::filesystem::path stale = root_ / "tmp" / "hvx-report.1";
  const std::filesystem::path kept = root_ / "tmp" / "other-file";
  for (const auto& path : {stale, kept}) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  manager_ = makeInternalManager();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(kept));

  const std::filesystem::path target = root_ / "target";
  struct Swap {
    const char* what;
    bool symlink;
  };
  for (const Swap& swap : {Swap{"a link", true}, Swap{"a regular file", false}}) {
    // remove() takes away a link itself and not what it points to. The second round thus clears
    // the first round's link here and its target separately below.
    std::filesystem::remove(fifoPath());
    std::filesystem::remove(target);
    const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    if (swap.symlink) {
      std::filesystem::create_symlink(target, fifoPath());
    } else {
      std::filesystem::copy_file(target, fifoPath());
    }
    // No reader is open, yet a plain file, or a link to one, can be opened for writing without a
    // reader. The two calls bring at least one due report, so a manager that did not check the
    // file's kind would leave text in it.
    reportAt(platform::Clock::monotonicNow() + 100, false);
    reportAt(platform::Clock::monotonicNow() + 40, false);
    EXPECT_FALSE(manager_->isReporterFileOpen()) << swap.what;
    EXPECT_EQ(std::filesystem::file_size(target), 0u) << swap.what;
    // file_size follows links: for the link this is the target again, and for the regular file it
    // is the copy, which the line above does not cover.
    EXPECT_EQ(std::filesystem::file_size(fifoPath()), 0u) << swap.what;
  }
}

TEST_F(LinkManagerReporterTest, NeitherInternalNorDemoMakesNoReport) {
  manager_.reset();
  // The fixture's internal manager has already made this directory. It is removed so that finding
  // it later could only mean that the new manager made it.
  std::filesystem::remove_all(root_ / "tmp");
  hvx::links::HVXLinkManagerSettings settings;
  settings.withBluetoothClassic = false;
  manager_ = makeManager(std::move(settings));
  manager_->setHandshakeHookForTesting([](bool, bool) { return false; });
  EXPECT_FALSE(std::filesystem::exists(root_ / "tmp"));
  auto link = addLink(kLinkManagerDefaultKey, "HVXLinkReportAKey", 10);
  // The sends are 100 s apart, well over the 30 s limit, and still start no timer. Both reach the
  // link, so sending does not depend on the reporter.
  for (double at : {100.0, 200.0}) {
    engine_.advance(at - platform::Clock::monotonicNow());
    manager_->sendPacketBufferToDeviceUniqueIDCbuuid(packet(0x01), std::nullopt, kLinkManagerDefaultKey);
  }
  engine_.runReady();
  EXPECT_FALSE(manager_->hasReporterTimer());
  EXPECT_EQ(manager_->reporterFile(), "");
  EXPECT_EQ(link->sends.size(), 2u);
}
