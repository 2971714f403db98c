/*
 * Sends signals to a real halvixd and judges it by its log and by how it ends. The first suite
 * walks a list of steps for each case, then checks the wait status and the order of the log lines;
 * the second writes device facts and preferences before the launch and checks what SIGUSR2 makes
 * the daemon log. Standard signals do not queue, and several pending at once may be taken in
 * another order than they were sent, so a step whose effect must come before the next signal names
 * something to await.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/PacketPipeRoot.h"

namespace {

using hvx::test::ChildProcess;

// Swapped for the real signal number at delivery. It is negative so that it can be mistaken
// neither for a signal, which is positive, nor for 0, which sends nothing.
constexpr int kStateDump = -1;  // SIGRTMIN+1, which is not a constant

enum class Await {
  nothing,
  line,             // a log line ending with `text`
  interruptCaught,  // the daemon catches SIGINT (after a broken pipe has been read)
};

struct Step {
  int signal;  // 0 sends nothing
  Await await = Await::nothing;
  const char* text = nullptr;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool endsBySignal;
  int expected;  // exit code, or the signal that ends it
  std::vector<std::string> linesInOrder;  // each ends a line, in this order
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Reads the mask of caught signals that Linux reports for a process, in hex, where signal n is bit
// n - 1. With SIGINT as 2, a mask of 4002 has bit 1 set and gives true, while 4000 holds only
// signal 15 and gives false. This shows a handler being installed even when nothing is logged
// about it.
bool interruptCaught(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      return (mask >> (SIGINT - 1)) & 1ULL;
    }
  }
  // Also the answer when the status file cannot be opened, for instance once the process is gone;
  // a caller that polls then runs into its own time limit.
  return false;
}

bool hasLineContaining(const ChildProcess& child, const std::string& text) {
  for (const std::string& line : child.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

const char* const kNotifying = "Quit - notifying about shutdown";
const char* const kShuttingDown = "Quit - shutting down daemon";
const char* const kListenerHeader = "===== Listener Information ===========================================";

class HalvixdSignals : public ::testing::TestWithParam<Case> {};

TEST_P(HalvixdSignals, ActsOnTheMainQueueAndEndsAsExpected) {
  const Case& c = GetParam();
  hvx::test::TemporaryDirectory root("hvx-halvixd");
  ASSERT_FALSE(root.path().empty());
  // Started with SIGINT ignored, as a background shell would: the daemon must put back its default.
  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()},
                      ChildProcess::Options{.ignoreInterrupt = true, .readErrors = true});
  ASSERT_TRUE(daemon.started());
  // A signal sent while the child is still starting could meet the default action and end it, so
  // the first step waits for the launch line.
  ASSERT_TRUE(daemon.waitUntil([&] { return hasLineContaining(daemon, "halvixd launched ("); })) << daemon.output();

  for (const Step& step : c.steps) {
    if (step.signal != 0) daemon.deliver(step.signal == kStateDump ? SIGRTMIN + 1 : step.signal);
    switch (step.await) {
      case Await::nothing:
        break;
      case Await::line:
        ASSERT_TRUE(daemon.waitForLineEndingWith(step.text)) << "after signal " << step.signal << ":\n"
                                                              << daemon.output();
        break;
      case Await::interruptCaught:
        ASSERT_TRUE(daemon.waitUntil([&] { return interruptCaught(daemon.pid()); }))
            << "after signal " << step.signal << ":\n" << daemon.output();
        break;
    }
  }

  // This is the raw wait status, not an exit code. WTERMSIG and WEXITSTATUS are meaningful only
  // after the matching WIFSIGNALED or WIFEXITED test, hence the ASSERT before each.
  const int status = daemon.waitForExit();
  ASSERT_NE(status, -1) << "halvixd did not end:\n" << daemon.output();
  if (c.endsBySignal) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << daemon.output();
    EXPECT_EQ(WTERMSIG(status), c.expected);
  } else {
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << daemon.output();
    EXPECT_EQ(WEXITSTATUS(status), c.expected) << daemon.output();
  }

  // The index moves past each match, so a text listed twice needs two separate lines, as with the
  // two rules of 70 "=" around the listener header. After a miss it stands at the end, and the
  // texts that follow are reported missing too.
  size_t from = 0;
  const std::vector<std::string>& lines = daemon.lines();
  for (const std::string& text : c.linesInOrder) {
    bool found = false;
    for (; from < lines.size() && !found; ++from) {
      const std::string& line = lines[from];
      found = line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
    }
    EXPECT_TRUE(found) << "missing, or out of order: " << text << "\n" << daemon.output();
  }
}

const std::vector<std::string> kQuitLines = {kNotifying, kShuttingDown, "Shutting down",
                                             "No more listeners terminating"};

// Takes the first list by value, so the shared quit lines passed as the second stay unchanged for
// the other cases.
std::vector<std::string> then(std::vector<std::string> first, const std::vector<std::string>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// A first SIGPIPE is followed by a wait for the SIGINT handler, because a SIGINT sent too early
// would still end the daemon, as the case without a broken pipe expects. SIGTERM closes every
// other case, and exit code 0 shows that the daemon outlived the signals before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HalvixdSignals,
    ::testing::Values(
        Case{"terminate_shuts_down", {{SIGTERM}}, false, 0, kQuitLines},
        Case{"quit_shuts_down", {{SIGQUIT}}, false, 0, kQuitLines},
        Case{"hang_up_shuts_down", {{SIGHUP}}, false, 0, kQuitLines},
        Case{"user_signal_1_clears_the_caches",
             {{SIGUSR1, Await::line, "*** Clearing ID status cache ***"}, {SIGTERM}},
             false, 0, then({"*** Clearing ID status cache ***"}, kQuitLines)},
        Case{"user_signal_2_reloads_the_logging_settings",
             {{SIGUSR2, Await::line, "*** Reloading Logging Settings ***"}, {SIGTERM}},
             false, 0, then({"*** Reloading Logging Settings ***"}, kQuitLines)},
        Case{"state_dump_writes_the_listener_framing",
             {{kStateDump, Await::line, kListenerHeader}, {SIGTERM}},
             false, 0,
             then({std::string(70, '='), kListenerHeader, std::string(70, '=')}, kQuitLines)},
        Case{"state_dump_writes_the_traffic_and_user_signal_1_clears_admission",
             {{kStateDump, Await::line, "====== Done"},
              {SIGUSR1, Await::line, "clearAdmissionCheckCache clearing admission check cache"},
              {SIGTERM}},
             false, 0,
             then({"====== HVX Traffic Usage:", "====== Done", "clearAdmissionCheckCache clearing admission check cache"},
                  kQuitLines)},
        Case{"broken_pipes_never_end_it",
             {{SIGPIPE, Await::interruptCaught},
              {SIGPIPE},
              {kStateDump, Await::line, kListenerHeader},
              {SIGTERM}},
             false, 0, then({kListenerHeader}, kQuitLines)},
        Case{"interrupt_before_a_broken_pipe_ends_it", {{SIGINT}}, true, SIGINT, {}},
        Case{"interrupt_after_a_broken_pipe_is_only_logged",
             {{SIGPIPE, Await::interruptCaught}, {SIGINT, Await::line, "Unhandled signal: 2"}, {SIGTERM}},
             false, 0, then({"Unhandled signal: 2"}, kQuitLines)}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace

namespace {

// A root whose device facts and preference domain are the test's own.
void writeTunnelRootFiles(const std::filesystem::path& root, bool internalInstall, const std::string& domainEntries) {
  // The entries are pasted between the dict tags as they are, so they must be well-formed plist
  // XML. Each stream is a temporary that closes at the end of its statement, so both files are
  // complete before the caller starts the daemon.
  std::filesystem::create_directories(root / "conf");
  std::filesystem::create_directories(root / "prefs");
  std::ofstream(root / "conf" / "device.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>isInternalInstall</key>"
      << (internalInstall ? "<true/>" : "<false/>") << "</dict></plist>";
  std::ofstream(root / "prefs" / "com.vexlo.hvx.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" << domainEntries << "</dict></plist>";
}

// Index of the first line at or after `from` containing `text`, or the line count.
size_t lineContaining(const ChildProcess& child, const std::string& text, size_t from = 0) {
  // The line count doubles as "not found", and passing it back as the start finds nothing again,
  // so searches can be chained without a check between them.
  const std::vector<std::string>& lines = child.lines();
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

// The list of expected texts must not be empty: the test takes its last element to know when to
// stop waiting.
struct TunnelSettingsCase {
  const char* name;
  bool internalInstall;
  std::string domain;
  std::vector<std::string> afterReload;  // each contained in a line after the reload, in order
};

void PrintTo(const TunnelSettingsCase& c, std::ostream* os) { *os << c.name; }

class HalvixdTunnelSettingsSignal : public ::testing::TestWithParam<TunnelSettingsCase> {};

TEST_P(HalvixdTunnelSettingsSignal, UserSignal2RereadsTheTunnelSettingsAndRunsTheHook) {
  const TunnelSettingsCase& c = GetParam();
  hvx::test::TemporaryDirectory root("hvx-halvixd-utun");
  ASSERT_FALSE(root.path().empty());
  writeTunnelRootFiles(hvx::test::rootWithPacketPipes(root.path()), c.internalInstall, c.domain);
  ChildProcess daemon({HVX_HALVIXD, "--root", root.path().string()}, ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitUntil([&] { return hasLineContaining(daemon, "halvixd launched ("); })) << daemon.output();
  daemon.deliver(SIGUSR2);
  const std::string last = c.afterReload.back();
  // The search for the last text begins at the reload marker, so the same text logged during
  // start-up does not count. While the marker is absent the inner search gives the line count, the
  // outer one does too, and the wait goes on.
  ASSERT_TRUE(daemon.waitUntil([&] {
    return lineContaining(daemon, last, lineContaining(daemon, "*** Reloading Logging Settings ***")) <
           daemon.lines().size();
  })) << daemon.output();
  size_t from = lineContaining(daemon, "*** Reloading Logging Settings ***");
  for (const std::string& text : c.afterReload) {
    // Unlike the first suite, the index stays on the matching line, so two neighbouring texts may
    // be parts of one line.
    from = lineContaining(daemon, text, from);
    EXPECT_LT(from, daemon.lines().size()) << "missing, or out of order: " << text << "\n" << daemon.output();
  }
  daemon.deliver(SIGTERM);
  // Only that the daemon ends is checked here; the first suite covers the exit code.
  EXPECT_NE(daemon.waitForExit(), -1) << daemon.output();
}

// Both cases store customTest 4 and differ in the install kind: the internal one expects a log
// dump, the other a line saying the test was ignored. The first stores a maximum of 100 packets
// yet expects 64 in the log. The second stores both keys that disable encryption as true, yet
// expects encryptionEnabled YES and controlChannelEncryptionDisabled NO.
INSTANTIATE_TEST_SUITE_P(
    Cases, HalvixdTunnelSettingsSignal,
    ::testing::Values(
        TunnelSettingsCase{"internal_install_reads_the_batch_limit_and_dumps",
                           true,
                           "<key>utunReadMultiple</key><true/><key>utunReadMultipleMaxPackets</key><integer>100</integer>"
                           "<key>customTest</key><integer>4</integer>",
                           {"UTun settings: internalInstall YES", "readMultiple YES maxPendingPackets 64",
                            "Networking log dump (reason Test, flags 1)"}},
        TunnelSettingsCase{"other_installs_keep_both_encryptions_on_and_run_no_hook",
                           false,
                           "<key>DisableUTunDataChannelEncryption</key><true/>"
                           "<key>DisableUTunControlChannelEncryption</key><true/><key>customTest</key><integer>4</integer>",
                           {"UTun settings: internalInstall NO logPackets NO encryptionEnabled YES "
                            "controlChannelEncryptionDisabled NO",
                            "Custom Test 4 ignored: not an internal install"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
