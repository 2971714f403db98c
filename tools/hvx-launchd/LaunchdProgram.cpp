/*
 * Runs a poll loop that starts a program the first time somebody connects to its socket. Every
 * port is bound and listening before the loop begins, and the launcher never accepts a connection
 * itself: it passes the listening socket to a forked child, which finds the connection still
 * queued. A port's child field is the state that the steps share: zero means the loop watches the
 * socket, a pid means the running program owns it. Signals arrive through a signalfd in the same
 * poll, so reaping, starting and stopping happen one after another on a single thread.
 */
#include "tools/hvx-launchd/LaunchdProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/cli/ProgramOptions.h"
#include "platform/ipc/IpcSocketPath.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Clock.h"
#include "platform/unixsocket/DirectorySocketAddress.h"
#include "platform/unixsocket/SocketFile.h"
#include "tools/hvx-launchd/LaunchdServices.h"
#include "tools/hvx-launchd/LaunchdUsage.h"

namespace hvx::launchd {
namespace {

// Counted from the moment SIGTERM has been sent to all running programs, so it is one shared limit
// and not ten seconds for each.
constexpr double kLaunchdStopSeconds = 10;  // how long a stopped program gets before SIGKILL

// A port and the program behind it. The socket stays open here while the program runs, so
// connections made after its exit still queue and can start it again.
struct LaunchdPort {
  LaunchdService service;
  std::optional<platform::DirectorySocketAddress> address;
  hvx::UniqueFd socket;
  std::optional<platform::SocketFile> file;  // the socket file bound, removed at the end while ours
  // Zero while no program runs; launchdReap sets it back to zero, which puts the port under watch
  // again.
  pid_t child = 0;
};

// Flushes after each line because stdout is fully buffered when it is a pipe, and a reader waiting
// for "ready" would otherwise see nothing.
void launchdPrint(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Returns the exit status 1, so that a caller can report and leave in one statement.
int launchdFail(const std::string& reason) {
  std::fprintf(stderr, "hvx-launchd: %s\n", reason.c_str());
  return 1;
}

// Binds the port's socket in run/ (a stale file of a dead listener replaced). Empty with the
// reason when it cannot.
bool launchdListen(LaunchdPort& port, std::string* reason) {
  port.address.emplace(platform::IpcSocketPath::addressForEndpoint(port.service.port));
  if (!port.address->valid()) {
    *reason = port.address->error();
    return false;
  }
  port.socket = hvx::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!port.socket) {
    *reason = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (platform::SocketFile::bindReplacingStale(port.socket.get(), *port.address) !=
      platform::SocketFile::BindResult::bound) {
    *reason = "cannot bind the port " + port.service.port + " (another listener has it?)";
    return false;
  }
  // Recorded only after a successful bind, so the clean-up at the end considers only files this
  // process bound. The mode is narrowed before listen, while connecting is still refused.
  port.file = platform::SocketFile::at(*port.address);
  ::fchmodat(port.address->directoryFd(), port.address->name().c_str(), 0600, 0);
  if (::listen(port.socket.get(), SOMAXCONN) != 0) {
    *reason = std::string("listen: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Starts the port's program with its listening socket as descriptor 3.
void launchdStart(LaunchdPort& port, const std::string& root, const sigset_t& original) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    // A failed fork leaves child at zero, so the port stays watched and the next pass of the loop
    // tries again.
    std::fprintf(stderr, "hvx-launchd: fork: %s\n", std::strerror(errno));
    return;
  }
  if (pid == 0) {
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    // The copy made by dup2 does not inherit close-on-exec, so descriptor 3 survives execv while
    // the original descriptor closes. The launcher's signal mask would survive too, hence the mask
    // restored first.
    if (::dup2(port.socket.get(), 3) < 0) ::_exit(127);
    // Must be the child's own pid, taken after fork: a program using this protocol compares
    // LISTEN_PID with its getpid, and execv keeps the pid.
    const std::string self = std::to_string(::getpid());
    ::setenv("LISTEN_PID", self.c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    std::vector<std::string> arguments{port.service.program, "--root", root};
    // The pointers refer into the strings of arguments, which must not change until execv.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  port.child = pid;
  launchdPrint("started " + port.service.port + " " + std::to_string(pid));
}

// Reaps every ended child; true when one of `ports` ended.
bool launchdReap(std::vector<LaunchdPort>& ports) {
  bool any = false;
  int status = 0;
  pid_t pid = 0;
  // Loops because pending SIGCHLD signals merge: one signal may stand for several ended children.
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    for (LaunchdPort& port : ports) {
      if (port.child != pid) continue;
      port.child = 0;
      any = true;
      // A program killed by a signal is reported as a shell would: SIGKILL, signal 9, gives 137.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      launchdPrint("exited " + port.service.port + " " + std::to_string(code));
    }
  }
  return any;
}

// SIGTERM to every running program, SIGKILL to those still running after kLaunchdStopSeconds.
void launchdStopAll(std::vector<LaunchdPort>& ports, int signals) {
  for (const LaunchdPort& port : ports) {
    if (port.child > 0) ::kill(port.child, SIGTERM);
  }
  const double deadline = platform::Clock::monotonicNow() + kLaunchdStopSeconds;
  auto running = [&] {
    for (const LaunchdPort& port : ports) {
      if (port.child > 0) return true;
    }
    return false;
  };
  while (running() && platform::Clock::monotonicNow() < deadline) {
    // Wakes at a SIGCHLD or after 100 ms at the latest, so the deadline is noticed even if no
    // child ends.
    pollfd wait{signals, POLLIN, 0};
    ::poll(&wait, 1, 100);
    signalfd_siginfo info{};
    // Empties the signalfd, or the next poll would return at once. Further stop signals are
    // dropped here, since stopping is already under way.
    while (::read(signals, &info, sizeof info) == sizeof info) {
    }
    launchdReap(ports);
  }
  for (const LaunchdPort& port : ports) {
    if (port.child > 0) ::kill(port.child, SIGKILL);
  }
  while (running() && ::waitpid(-1, nullptr, 0) > 0) launchdReap(ports);
}

}  // namespace

int runLaunchd(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const platform::ProgramOptions options =
      platform::ProgramOptions::parse(arguments, {{"root", true}}, /*takesOperands=*/false);
  if (std::optional<int> status = platform::answerStandardOptions(options, launchdUsage())) return *status;
  const platform::RootDirectory::Resolution root = platform::RootDirectory::resolve(arguments);
  if (!root.error.empty()) return platform::refuseCommandLine(launchdUsage(), root.error);
  // Set before the layout and conf calls, which take no root argument and work on the current one.
  platform::RootDirectory::setCurrent(root.root);
  std::string reason;
  if (!platform::RootDirectory::ensureLayout(&reason)) return launchdFail("cannot lay out the root: " + reason);
  const std::optional<std::vector<LaunchdService>> services =
      readLaunchdServices(platform::RootDirectory::conf() / "launchd.plist", &reason);
  if (!services) return launchdFail(reason);

  sigset_t handled;
  sigemptyset(&handled);
  // Blocked before the signalfd is made, because an unblocked signal would still take its default
  // action instead of waiting to be read.
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&handled, signal);
  sigset_t original;
  ::sigprocmask(SIG_BLOCK, &handled, &original);
  hvx::UniqueFd signals(::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals) return launchdFail(std::string("signalfd: ") + std::strerror(errno));

  std::vector<LaunchdPort> ports;
  for (const LaunchdService& service : *services) {
    ports.push_back({service, std::nullopt, {}, std::nullopt, 0});
    if (!launchdListen(ports.back(), &reason)) return launchdFail(reason);
    launchdPrint("listening " + service.port);
  }
  launchdPrint("ready");

  while (true) {
    // A port is watched while its program is not running: a waiting connection starts it.
    std::vector<pollfd> watched{{signals.get(), POLLIN, 0}};
    // Runs parallel to watched: index 0 is the signalfd and has no port. The pointers into ports
    // hold because that vector no longer grows once the loop runs.
    std::vector<LaunchdPort*> watchedPorts{nullptr};
    for (LaunchdPort& port : ports) {
      // Connections now belong to the running program. Polling the shared socket as well would
      // wake the launcher for each of them.
      if (port.child > 0) continue;
      watched.push_back({port.socket.get(), POLLIN, 0});
      watchedPorts.push_back(&port);
    }
    // After EINTR all revents are still zero, so the rest of the pass does nothing and the loop
    // polls again.
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return launchdFail("poll failed");
    if (watched[0].revents & POLLIN) {
      signalfd_siginfo info{};
      bool stop = false;
      while (::read(signals.get(), &info, sizeof info) == sizeof info) {
        // Every blocked signal other than SIGCHLD is a request to stop.
        if (info.ssi_signo != SIGCHLD) stop = true;
      }
      launchdReap(ports);
      if (stop) {
        launchdStopAll(ports, signals.get());
        for (LaunchdPort& port : ports) {
          if (port.file) port.file->removeIfStillAt(*port.address);
        }
        launchdPrint("stopped");
        return 0;
      }
    }
    for (size_t i = 1; i < watched.size(); ++i) {
      if ((watched[i].revents & POLLIN) && watchedPorts[i]->child == 0) {
        launchdStart(*watchedPorts[i], root.root.string(), original);
      }
    }
  }
}

}  // namespace hvx::launchd
