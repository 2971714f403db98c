/*
 * Runs the built halvixd and hvxctl programs as child processes and compares exit status, standard
 * output and standard error with what a user should see. Each test goes through runWithHome, which
 * gives the child a small fixed environment and returns a ProgramRun. A table of LineCase rows
 * covers help, version and usage errors, while separate tests cover the full help text and hvxctl
 * with no daemon answering. Where a test checks that nothing was created, the home directory must
 * stay empty, so standard error is captured in a second temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HVXAgent/entry/HalvixdUsage.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::ChildProcess;

// What one run of a program printed on each stream, and how it ended.
struct ProgramRun {
  // Stays -1 when the program could not be started, which matches none of the statuses expected
  // here (0, 1 and 2).
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs `program` with only PATH, and HOME and XDG_DATA_HOME at `home`, in the environment: no
// HALVIX_ROOT, so that the default root would be made under `home`.
ProgramRun runWithHome(const std::string& program, const std::vector<std::string>& arguments,
                const std::filesystem::path& home, const std::filesystem::path& errors) {
  // Options receives only the address of this vector, so it is declared before the child and
  // outlives it. XDG_DATA_HOME is the same directory as HOME, which puts the default root directly
  // below it.
  const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                                "XDG_DATA_HOME=" + home.string()};
  std::vector<std::string> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  ChildProcess child(all, ChildProcess::Options{.environment = &environment, .errorsTo = errors.c_str()});
  if (!child.started()) return {};
  ProgramRun run;
  // Waiting comes first: only after the child has ended is the file with its standard error
  // complete enough to read.
  run.exitCode = child.waitForExitCode();
  run.out = child.output();
  std::ifstream in(errors);
  // If the file cannot be opened the iterators are at their end at once, and err is simply empty.
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// Tests for a directory first because is_empty throws on a path that does not exist; a home that
// was removed therefore gives false instead of an exception.
bool isEmptyDirectory(const std::filesystem::path& directory) {
  return std::filesystem::is_directory(directory) && std::filesystem::is_empty(directory);
}

struct LineCase {
  const char* name;
  const char* program;
  std::vector<std::string> arguments;
  int exitCode;
  std::vector<std::string> outHas;  // empty: nothing on stdout
  const char* errFirstLine;         // null: nothing on stderr; else its first line, followed by the usage lines
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LineCase. Failure reports then show the row's name rather than the bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<LineCase> {};

// Every answer comes before anything is made: HOME and XDG_DATA_HOME stay empty.
TEST_P(CommandLine, AnswersWithTheDocumentedStatusAndTouchesNoRoot) {
  const LineCase& c = GetParam();
  hvx::test::TemporaryDirectory home("hvx-command-line-home");
  // Kept apart from home, because the captured stderr file would itself make home non-empty and
  // fail the last check.
  hvx::test::TemporaryDirectory scratch("hvx-command-line-errors");
  ASSERT_FALSE(home.path().empty());
  ASSERT_FALSE(scratch.path().empty());

  const ProgramRun run = runWithHome(c.program, c.arguments, home.path(), scratch.path() / "stderr");
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  // With no expected texts the loop below checks nothing, so silence on standard output needs its
  // own comparison.
  if (c.outHas.empty()) {
    EXPECT_EQ(run.out, "");
  }
  for (const std::string& text : c.outHas) EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
  if (!c.errFirstLine) {
    EXPECT_EQ(run.err, "");
  } else {
    // The table holds the path of the program, while its messages use the bare file name: a path
    // ending in /halvixd gives "usage: halvixd [--root DIR]".
    const std::string program = std::filesystem::path(c.program).filename().string();
    // Without a newline, find returns npos and substr yields the whole text, so a message of one
    // unterminated line is still compared in full.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.errFirstLine) << run.err;
    // The leading newline demands that the usage text starts a line of its own after the error
    // message.
    EXPECT_NE(run.err.find("\nusage: " + program + " [--root DIR]"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Try '" + program + " --help' for more.\n"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(isEmptyDirectory(home.path())) << "something was made under HOME";
}

// Usage errors expect status 2 even where no daemon could answer: "call" without a selector on a
// nonexistent root gives 2, not the 1 of a missing daemon, so arguments are judged before any
// connection. Names become part of the test names and must be unique, using letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(
    Programs, CommandLine,
    ::testing::Values(
        LineCase{"halvixd_help", HVX_HALVIXD, {"--help"}, 0,
                 {"halvixd - ", "\nusage: halvixd [--root DIR]\n       halvixd --help\n", "\nOptions:\n  --root DIR",
                  "\nRoot directory:\n", "$HALVIX_ROOT", "$XDG_DATA_HOME/halvix", "$HOME/.local/share/halvix",
                  "\nSignals:\n", "SIGTERM", "SIGUSR2",
                  "\nLogging:\n  One line per record on standard error", "\nExit status:\n  0 ", "\n  255 "},
                 nullptr},
        LineCase{"halvixd_help_after_root", HVX_HALVIXD, {"--root", "/nonexistent/root", "--help"}, 0,
                 {"\nusage: halvixd"}, nullptr},
        LineCase{"halvixd_version", HVX_HALVIXD, {"--version"}, 0, {"halvixd 0.", "\nbuild "}, nullptr},
        LineCase{"halvixd_unknown_option", HVX_HALVIXD, {"--bogus"}, 2, {}, "halvixd: unknown option --bogus"},
        LineCase{"halvixd_root_without_value", HVX_HALVIXD, {"--root"}, 2, {}, "halvixd: --root needs a value"},
        LineCase{"halvixd_root_twice", HVX_HALVIXD, {"--root", "/a", "--root=/b"}, 2, {},
                 "halvixd: --root given more than once"},
        LineCase{"halvixd_argument", HVX_HALVIXD, {"start"}, 2, {}, "halvixd: unexpected argument start"},
        LineCase{"halvixd_help_with_value", HVX_HALVIXD, {"--help=all"}, 2, {}, "halvixd: --help takes no value"},
        LineCase{"hvxctl_help", HVX_HVXCTL, {"--help"}, 0,
                 {"hvxctl - ", "\nusage: hvxctl [--root DIR] COMMAND [ARGUMENT ...]\n", "\nCommands:\n  help  ",
                  "setup [SERVICE ...]", "call [--save EVENT FILE] SELECTOR [ARGUMENT ...]", "\nExit status:\n  0 ", "\n  3 "},
                 nullptr},
        LineCase{"hvxctl_version", HVX_HVXCTL, {"--version"}, 0, {"hvxctl 0.", "\nbuild "}, nullptr},
        LineCase{"hvxctl_unknown_option", HVX_HVXCTL, {"--bogus"}, 2, {}, "hvxctl: unknown option --bogus"},
        LineCase{"hvxctl_root_without_value", HVX_HVXCTL, {"--root"}, 2, {}, "hvxctl: --root needs a value"},
        LineCase{"hvxctl_no_command", HVX_HVXCTL, {}, 2, {}, "hvxctl: no command given"},
        LineCase{"hvxctl_call_without_selector", HVX_HVXCTL, {"--root", "/nonexistent/root", "call"}, 2, {},
                 "hvxctl: call needs a selector"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The help text is the one made from the manual page, word for word.
TEST(CommandLineHelp, HalvixdPrintsTheTextMadeFromItsPage) {
  hvx::test::TemporaryDirectory home("hvx-command-line-home");
  // Standard error may go into home here, since this test does not require home to stay empty.
  const ProgramRun run = runWithHome(HVX_HALVIXD, {"--help"}, home.path(), home.path() / "stderr");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, std::string(hvx::entry::halvixdUsage().help));
}

// Without a daemon, "help" is the tool's own help, and a command says so in one line.
TEST(CommandLineHelp, HvxctlWithoutADaemonPrintsItsOwnHelpOrSaysNoneRuns) {
  hvx::test::TemporaryDirectory home("hvx-command-line-home");
  hvx::test::TemporaryDirectory scratch("hvx-command-line-errors");
  const std::filesystem::path errors = scratch.path() / "stderr";
  const ProgramRun help = runWithHome(HVX_HVXCTL, {"help"}, home.path(), errors);
  const ProgramRun dashHelp = runWithHome(HVX_HVXCTL, {"--help"}, home.path(), errors);
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_EQ(help.out, dashHelp.out);
  EXPECT_EQ(help.err, "");

  // XDG_DATA_HOME takes precedence over HOME/.local/share: with home at /tmp/h the message must
  // name /tmp/h/halvix.
  const std::string defaultRoot = (home.path() / "halvix").string();
  // These lines are all well formed, "x:" being enough of a selector, so they pass the usage
  // checks and fail with status 1 for want of a daemon.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"setup"}, {"setup", "com.vexlo.torvik"}, {"call", "x:"}, {"lock"}}) {
    const ProgramRun run = runWithHome(HVX_HVXCTL, arguments, home.path(), errors);
    EXPECT_EQ(run.exitCode, 1) << arguments[0] << ": " << run.out << run.err;
    EXPECT_EQ(run.err, "hvxctl: no halvixd is running on " + defaultRoot + "\n") << arguments[0];
    EXPECT_EQ(run.out, "") << arguments[0];
  }
  // Naming the default root in the message must not have created it.
  EXPECT_TRUE(isEmptyDirectory(home.path())) << "something was made under HOME";
}

// A daemon that died leaves its socket files behind: nothing answers on them.
TEST(CommandLineHelp, HvxctlSaysNoneRunsBesideTheSocketsOfADeadDaemon) {
  hvx::test::TemporaryDirectory root("hvx-command-line-root");
  hvx::test::TemporaryDirectory scratch("hvx-command-line-errors");
  // bind creates the socket file but not the directories above it.
  std::filesystem::create_directories(root.path() / "run");
  const std::filesystem::path stale = root.path() / "run" / "control.sock";
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because strcpy also writes the terminating zero: a path exactly as long as
  // sun_path would run one byte past it.
  ASSERT_LT(stale.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, stale.c_str());
  // Binding creates the file, and closing the descriptor does not remove it. As nothing listens on
  // it, a connection is refused, just as after a daemon's death.
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(socket);
  // Makes sure the file outlived the close; otherwise the loop would only repeat the case of a
  // root without sockets.
  ASSERT_TRUE(std::filesystem::is_socket(stale));

  for (const char* command : {"lock", "setup"}) {
    // The explicit root takes the place of the default one, so the message must name it and not a
    // path under scratch, which serves as home here.
    const ProgramRun run = runWithHome(HVX_HVXCTL, {"--root", root.path().string(), command}, scratch.path(),
                                scratch.path() / "stderr");
    EXPECT_EQ(run.exitCode, 1) << command << ": " << run.err;
    EXPECT_EQ(run.err, "hvxctl: no halvixd is running on " + root.path().string() + "\n") << command;
  }
}

}  // namespace
