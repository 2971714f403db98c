/*
 * Runs test code in forked children that sit in network namespaces, so that the calling process
 * keeps its own network. A child is forked, enters its namespace, runs its body and reports over a
 * pipe; the parent reads that pipe to its end under a time bound, reaps the child and turns report
 * and wait status into one result. Named namespaces are made with the ip program, and a separate
 * reaper process deletes them once their maker's end of a pipe closes. A veth pair joins two of
 * them and gives the two bodies a socket to talk over. A test program's main can instead move
 * itself into a new namespace, with the outcome kept in one shared string.
 */
#include "tests/support/NetworkNamespaces.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tests/support/ProgramOnPath.h"

namespace hvx::test {
namespace {

constexpr int kChildPolls = 300;    // of 100 ms: a child in a namespace has 30 s
constexpr int kCommandPolls = 100;  // of 100 ms: an `ip` command has 10 s
// The destructor of a named namespace waits this long for its reaper before it deletes the
// namespace itself.
constexpr int kReaperWaitMs = 10000;

// Looks at the effective set of the calling thread. Version 3 of the interface spreads the
// capabilities over two 32-bit words: CAP_SYS_ADMIN, number 21, is bit 21 of data[0]. A failed
// capget counts as not having it.
bool hasCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// Async-signal-safe: only system calls.
int bringLoopbackUp() {
  // The socket is just a handle for the ioctls, which act on the namespace it was made in, so this
  // must run after the namespace is entered.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  ifreq request{};
  std::memcpy(request.ifr_name, "lo", 3);
  int result = 0;
  // The flags are read first because SIOCSIFFLAGS replaces the whole set; IFF_UP is added to what
  // is there.
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    result = errno;
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) result = errno;
  }
  ::close(fd);
  return result;
}

// The fixed places are tried because the sbin directories are often not on an ordinary user's
// PATH. Empty when no ip program is found.
std::string ipProgram() {
  if (std::optional<std::string> found = programOnPath("ip")) return *found;
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// -1 is this code's own mark for a child that ran out of time, so it is tested before the wait
// macros see it. A wait status of 256 gives "exited with 1".
std::string describeStatus(int status) {
  if (status == -1) return "did not end within its time and was killed";
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by ") + ::strsignal(WTERMSIG(status));
  return "ended with status " + std::to_string(status);
}

// Continues after a partial write and gives up silently on an error; the reader then sees a report
// that is cut short.
void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads `fd` to its end within `polls` waits of 100 ms. False when the bound ran out.
bool readToEnd(int fd, int polls, std::string& text) {
  // Only polls that bring nothing are counted, and data does not reset the count: 300 polls allow
  // 30 s of silence in total, while a writer that keeps writing is not cut off. The end comes when
  // the last holder of the write end closes it.
  for (int quiet = 0; quiet < polls;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ++quiet;
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    text.append(buffer, static_cast<size_t>(n));
  }
  return false;
}

// The status stays -1 when the command could not be started or did not end in time, so succeeded()
// is false in both cases.
struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr
  bool succeeded() const { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Taken by value because execv wants writable char pointers: argv points into these strings, which
// must stay unchanged until the fork. execv searches no PATH, so the first argument has to be a
// path.
CommandResult runCommand(std::vector<std::string> arguments) {
  CommandResult result;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The output is drained before waitpid, since a command that fills the pipe would block and
  // never end.
  const bool ended = pid > 0 && readToEnd(out[0], kCommandPolls, result.output);
  ::close(out[0]);
  if (pid < 0) return result;
  // Without the kill, the waitpid below could block for as long as the command runs.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  // The SIGKILL status of a command that timed out is dropped, which leaves -1.
  if (::waitpid(pid, &status, 0) == pid && ended) result.status = status;
  return result;
}

std::string commandText(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += (text.empty() ? "" : " ") + argument;
  return text;
}

// A child started in a namespace: its pid and the read end of its report pipe.
struct StartedNamespaceChild {
  pid_t pid = -1;
  int report = -1;
  std::string failure;  // why it could not be started
};

// The child's report, one tag byte each: 'R' once it is in its namespace, then 'B' and the
// body's failure text; or 'S' and why it could not enter. `inChild` runs in the child first.
StartedNamespaceChild startChildIn(const std::function<std::string()>& enter, const NamespaceChildBody& body,
                                   const std::function<void()>& inChild = {}) {
  StartedNamespaceChild started;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    started.failure = std::string("pipe: ") + std::strerror(errno);
    return started;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // Comes before enter() and the body, so that descriptors meant for another child are closed
    // before anything else happens here.
    if (inChild) inChild();
    const std::string why = enter();
    if (!why.empty()) {
      writeAll(report[1], "S" + why);
      ::_exit(3);
    }
    // Sent before the body starts, so that a crash in the body can be told from a failure to enter
    // the namespace.
    writeAll(report[1], "R");
    const std::string failure = body();
    // A body that fails with "bad" makes the whole report "RBbad", one that succeeds "RB". The
    // _exit below skips exit handlers and does not flush stdio buffers, which may hold text copied
    // from the parent; what the body left unflushed is lost too.
    writeAll(report[1], "B" + failure);
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    started.failure = std::string("fork: ") + std::strerror(errno);
    return started;
  }
  started.pid = pid;
  started.report = report[0];
  return started;
}

// Closes the report pipe and reaps the child, so it must be called once for a started child.
NamespaceChildResult finishChild(StartedNamespaceChild& started) {
  NamespaceChildResult result;
  if (started.pid < 0) {
    result.failure = started.failure;
    return result;
  }
  std::string text;
  const bool ended = readToEnd(started.report, kChildPolls, text);
  ::close(started.report);
  // A child past its bound is killed so that waitpid returns; its status is left unset and
  // described as a time-out.
  if (!ended) ::kill(started.pid, SIGKILL);
  int status = 0;
  if (::waitpid(started.pid, &status, 0) == started.pid && ended) result.status = status;
  if (!text.empty() && text[0] == 'S') {
    result.failure = text.substr(1);
    return result;
  }
  // "R" alone means the child ended inside its body, and an empty report that it ended before it
  // was in the namespace.
  result.ran = !text.empty() && text[0] == 'R';
  if (!result.ran) {
    result.failure = "the child " + describeStatus(result.status) + " before it was in its namespace";
  } else if (text.size() < 2 || text[1] != 'B') {
    result.failure = "the child " + describeStatus(result.status) + " before its body returned";
  } else {
    result.failure = text.substr(2);
    // The body reported success, yet the child's end must agree. A process the body forked, for
    // example, may still hold the report pipe open, and the bound then runs out although the body
    // returned.
    if (result.failure.empty() && !(result.status != -1 && WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0)) {
      result.failure = "the child " + describeStatus(result.status);
    }
  }
  return result;
}

NamespaceChildResult runChildIn(const std::function<std::string()>& enter, const NamespaceChildBody& body) {
  StartedNamespaceChild started = startChildIn(enter, body);
  return finishChild(started);
}

// Joins the named namespace at `path`; empty, or why not.
std::string joinNamedNamespace(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  const int joined = ::setns(fd, CLONE_NEWNET);
  // Saved here because the close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (joined != 0) return "setns(" + path + "): " + std::strerror(error);
  return {};
}

// Tells namespaces with the same tag apart within one process; the pid in the name does so between
// processes.
std::atomic<unsigned> namedNamespaceCounter{0};

}  // namespace

// Making or joining a namespace takes CAP_SYS_ADMIN, and configuring its interfaces takes
// CAP_NET_ADMIN. Empty when both are effective.
std::string networkNamespacesUnavailableReason() {
  const bool netAdmin = hasCapability(CAP_NET_ADMIN);
  const bool sysAdmin = hasCapability(CAP_SYS_ADMIN);
  if (netAdmin && sysAdmin) return {};
  std::string missing = !netAdmin && !sysAdmin ? "CAP_NET_ADMIN and CAP_SYS_ADMIN" : !netAdmin ? "CAP_NET_ADMIN" : "CAP_SYS_ADMIN";
  return "this test makes network namespaces and needs " + missing +
         ", which the process lacks: run it as root (as CI does) or with those capabilities";
}

// Being able to open the device does not prove that an interface can be made, so one is made as a
// probe, in the caller's current network namespace.
std::string tunDeviceUnavailableReason(const std::string& devicePath) {
  const int fd = ::open(devicePath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return "cannot open " + devicePath + " to make a TUN device: " + std::strerror(errno);
  ifreq request{};
  // The kernel replaces %d with a free number, so probes do not collide on a name. The 11 bytes
  // include the terminating zero.
  std::memcpy(request.ifr_name, "hvxprobe%d", 11);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::string reason;
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    reason = devicePath + " cannot make a TUN device: " + std::strerror(errno);
  }
  ::close(fd);  // the probe device goes with its descriptor
  return reason;
}

bool dropNetAdminCapability(std::string* error) {
  // Reads errno, so it must be called straight after the call that failed.
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    return false;
  };
  // The bounding set limits what an exec can grant: without this step a program run as root would
  // get the capability back. Dropping from it needs CAP_SETPCAP.
  if (::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0) return fail("dropping CAP_NET_ADMIN from the bounding set");
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_NET_ADMIN, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return fail("capget");
  const unsigned bit = 1u << (CAP_NET_ADMIN % 32);
  __user_cap_data_struct& word = data[CAP_NET_ADMIN / 32];
  // The kernel refuses an effective bit that is not permitted, so both go in the same capset. The
  // inheritable bit goes too, as a root program could regain the capability through it. This
  // changes the calling thread alone.
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  if (::syscall(SYS_capset, &header, data) != 0) return fail("capset");
  return true;
}

NamespaceChildResult runInPrivateNetworkNamespace(const NamespaceChildBody& body, const PrivateNamespaceOptions& options) {
  const std::string unavailable = networkNamespacesUnavailableReason();
  if (!unavailable.empty()) {
    NamespaceChildResult result;
    result.failure = unavailable;
    return result;
  }
  // The lambda runs in the child, so the caller's namespace is left alone. The TUN probe comes
  // after unshare and thus makes its device in the new namespace.
  return runChildIn(
      [&options]() -> std::string {
        if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        if (const int error = bringLoopbackUp()) return std::string("bringing lo up: ") + std::strerror(error);
        if (options.needsTunDevice) return tunDeviceUnavailableReason(options.tunDevicePath);
        return {};
      },
      body);
}

// Meant for the time between fork and exec: it allocates nothing, reports with plain writes to
// stderr and ends the child with 125 instead of returning a failure.
void enterPrivateNetworkNamespaceInChild() {
  const char* failed = nullptr;
  if (::unshare(CLONE_NEWNET) != 0) {
    failed = "unshare(CLONE_NEWNET) failed\n";
  } else if (bringLoopbackUp() != 0) {
    failed = "bringing lo up failed\n";
  }
  if (!failed) return;
  const char prefix[] = "cannot enter a private network namespace: ";
  ssize_t ignored = ::write(STDERR_FILENO, prefix, sizeof prefix - 1);
  ignored = ::write(STDERR_FILENO, failed, std::strlen(failed));
  (void)ignored;
  ::_exit(125);
}

namespace {
std::string& testMainNamespaceFailure() {
  // Starts non-empty, so that a program whose main never calls the entering function reports a
  // failure and is not taken for isolated.
  static std::string failure = "not entered: the program's main did not leave for a network namespace of its own";
  return failure;
}
}  // namespace

// Moves the caller itself, with no way back here. unshare affects the calling thread and threads
// it starts later, so call it before other threads exist. On success the shared text is left
// empty.
void enterPrivateNetworkNamespaceOfTestMain() {
  std::string& failure = testMainNamespaceFailure();
  failure = networkNamespacesUnavailableReason();
  if (!failure.empty()) return;
  if (::unshare(CLONE_NEWNET) != 0) {
    failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  } else if (const int error = bringLoopbackUp()) {
    failure = std::string("bringing lo up in the new network namespace: ") + std::strerror(error);
  }
}

const std::string& privateNetworkNamespaceFailure() { return testMainNamespaceFailure(); }

// With tag "a" in process 1234 the first name is "hvxt-a-1234-0". A step that fails leaves its
// reason in failure_ and ends the construction.
NamedNetworkNamespace::NamedNetworkNamespace(const std::string& tag)
    : name_("hvxt-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(namedNamespaceCounter++)) {
  failure_ = networkNamespacesUnavailableReason();
  if (!failure_.empty()) return;
  const std::string ip = ipProgram();
  if (ip.empty()) {
    failure_ = "the ip program (iproute2) is not installed";
    return;
  }
  // The reaper first, so that no way out of the maker leaves the namespace behind.
  std::vector<std::string> remove = {ip, "netns", "del", name_};
  std::vector<char*> argv;
  for (std::string& argument : remove) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The kernel closes the maker's write end however the maker ends, SIGKILL included, and the
  // reaper takes that as its signal. Close-on-exec keeps programs the test starts from holding the
  // pipe open.
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Out of the test's process group, holding nothing of the test's but its end of this pipe.
    ::setsid();
    ::dup2(pipeEnds[0], STDIN_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    // The close_range call has to take the reaper's own copy of the write end with it; with that
    // open, the read below would never return 0.
    char byte;
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeEnds[0]);
  if (pid < 0) {
    ::close(pipeEnds[1]);
    failure_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  // Recorded before the namespace is added, so the destructor ends the reaper even when a command
  // below fails.
  reaper_ = pid;
  reaperPipe_ = pipeEnds[1];

  const std::vector<std::string> add = {ip, "netns", "add", name_};
  CommandResult added = runCommand(add);
  if (!added.succeeded()) {
    failure_ = commandText(add) + " failed: " + added.output;
    return;
  }
  const std::vector<std::string> loopback = {ip, "-n", name_, "link", "set", "lo", "up"};
  CommandResult up = runCommand(loopback);
  if (!up.succeeded()) failure_ = commandText(loopback) + " failed: " + up.output;
}

NamedNetworkNamespace::~NamedNetworkNamespace() {
  if (reaper_ <= 0) return;
  ::close(reaperPipe_);
  bool reaped = false;
  // waitpid has no time-out, but a pidfd can be polled with one; it becomes readable when the
  // process ends.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, reaper_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, kReaperWaitMs) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    if (p.revents & POLLIN) reaped = ::waitpid(reaper_, nullptr, 0) == reaper_;
  }
  // Reached when there is no pidfd or the reaper took too long. It is killed and reaped first, and
  // the namespace is then deleted from here.
  if (!reaped) {
    ::kill(reaper_, SIGKILL);
    ::waitpid(reaper_, nullptr, 0);
    runCommand({ipProgram(), "netns", "del", name_});
  }
  if (exists(name_)) std::fprintf(stderr, "network namespace %s is left behind\n", name_.c_str());
}

NamespaceChildResult NamedNetworkNamespace::run(const NamespaceChildBody& body) const {
  if (!valid()) {
    NamespaceChildResult result;
    result.failure = failure_;
    return result;
  }
  const std::string path = "/run/netns/" + name_;
  return runChildIn([&path]() { return joinNamedNamespace(path); }, body);
}

// Starts nothing: it puts "ip netns exec NAME" before the arguments, for a caller that starts the
// program itself.
std::vector<std::string> NamedNetworkNamespace::commandInside(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command = {ipProgram(), "netns", "exec", name_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// `ip netns add` keeps a file of this name there. The error_code overload does not throw, and a
// failed lookup gives false.
bool NamedNetworkNamespace::exists(const std::string& name) {
  std::error_code error;
  return std::filesystem::exists("/run/netns/" + name, error);
}

// Tag "x" makes namespaces tagged "xa" and "xb". If either is unusable its reason is taken over
// and no link is made.
VethNamespacePair::VethNamespacePair(const std::string& tag, VethPairAddresses addresses)
    : first_(tag + "a"), second_(tag + "b"), addresses_(std::move(addresses)) {
  if (!first_.valid()) {
    failure_ = first_.failure();
    return;
  }
  if (!second_.valid()) {
    failure_ = second_.failure();
    return;
  }
  const std::string ip = ipProgram();
  // Once a command has failed the later ones are skipped, since they build on it, and failure_
  // keeps the first reason.
  auto run = [&](const std::vector<std::string>& arguments) {
    if (!failure_.empty()) return;
    CommandResult result = runCommand(arguments);
    if (!result.succeeded()) failure_ = commandText(arguments) + " failed: " + result.output;
  };
  // Both ends are created directly in their namespaces, so neither appears in the test's own.
  run({ip, "link", "add", kFirstInterface, "netns", first_.name(), "type", "veth", "peer", "name", kSecondInterface,
       "netns", second_.name()});
  struct End {
    const NamedNetworkNamespace& space;
    const char* interface;
    const std::string& ipv4;
    const std::string& ipv6;
  };
  for (const End& end : {End{first_, kFirstInterface, addresses_.firstIPv4, addresses_.firstIPv6},
                         End{second_, kSecondInterface, addresses_.secondIPv4, addresses_.secondIPv6}}) {
    // No duplicate address detection, so that no address of the pair is tentative at first.
    run({ip, "netns", "exec", end.space.name(), "sysctl", "-qw",
         std::string("net.ipv6.conf.") + end.interface + ".accept_dad=0"});
    if (!end.ipv4.empty()) {
      run({ip, "-n", end.space.name(), "addr", "add", end.ipv4 + "/" + std::to_string(addresses_.ipv4PrefixLength),
           "dev", end.interface});
    }
    if (!end.ipv6.empty()) {
      run({ip, "-n", end.space.name(), "addr", "add", end.ipv6 + "/" + std::to_string(addresses_.ipv6PrefixLength),
           "dev", end.interface, "nodad"});
    }
    // Comes after accept_dad is set, because the kernel makes the link-local IPv6 address when the
    // interface comes up.
    run({ip, "-n", end.space.name(), "link", "set", end.interface, "up"});
  }
}

std::pair<NamespaceChildResult, NamespaceChildResult> VethNamespacePair::runBoth(const PeerChildBody& firstBody,
                                                                                 const PeerChildBody& secondBody) const {
  if (!valid()) {
    NamespaceChildResult refused;
    refused.failure = failure_;
    return {refused, refused};
  }
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    NamespaceChildResult refused;
    refused.failure = std::string("socketpair: ") + std::strerror(errno);
    return {refused, refused};
  }
  const std::string firstPath = "/run/netns/" + first_.name();
  const std::string secondPath = "/run/netns/" + second_.name();
  // Both children are started before either is waited for, because their bodies may wait for each
  // other. Each closes the other's channel end, so that a peer's exit shows as the end of the
  // stream.
  StartedNamespaceChild a = startChildIn([&firstPath]() { return joinNamedNamespace(firstPath); },
                                         [&]() { return firstBody(channel[0]); },
                                         [&channel]() { ::close(channel[1]); });
  StartedNamespaceChild b = startChildIn([&secondPath]() { return joinNamedNamespace(secondPath); },
                                         [&]() { return secondBody(channel[1]); },
                                         [&channel]() { ::close(channel[0]); });
  ::close(channel[0]);
  ::close(channel[1]);
  // The parent has closed both channel ends by now, or it would keep the stream open after a
  // child's exit. The second child's time bound starts when the first is finished; its report
  // waits in the pipe until then.
  NamespaceChildResult firstResult = finishChild(a);
  NamespaceChildResult secondResult = finishChild(b);
  return {firstResult, secondResult};
}

// The newline marks the end of the message, so a line with a newline inside arrives as two.
// MSG_NOSIGNAL makes a closed peer a false return where SIGPIPE would kill the child.
bool sendToPeerChild(int peerChannel, const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(peerChannel, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one byte at a time so that nothing after the newline is taken from the next call. Silent
// polls of 100 ms are counted: a timeoutMs of 250 allows three, and 0 still allows one.
std::optional<std::string> receiveFromPeerChild(int peerChannel, int timeoutMs) {
  std::string line;
  for (int waited = 0; waited <= timeoutMs;) {
    pollfd p{peerChannel, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      waited += 100;
      continue;
    }
    char byte;
    const ssize_t n = ::recv(peerChannel, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // A closed channel or an error gives no value, and neither does a time-out; a partly received
    // line is dropped in these cases.
    if (n <= 0) return std::nullopt;
    if (byte == '\n') return line;
    line.push_back(byte);
  }
  return std::nullopt;
}

}  // namespace hvx::test
