#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hvx::test {

// Network namespaces for tests: a forked child in a private namespace of its own, or a named
// namespace that several processes (a test child, a daemon started with commandInside) share.
// Every namespace is the test's alone and goes when the test ends, however it ends. Each has
// its `lo` up and nothing else, so what a test adds to it (TUN devices, later veth pairs) never
// reaches the host. Without the rights the helpers fail, saying why; they never pass silently.

// Why this process cannot make network namespaces (it lacks CAP_NET_ADMIN or CAP_SYS_ADMIN), or
// empty when it can.
std::string networkNamespacesUnavailableReason();

// Why `devicePath` cannot make a TUN device in the caller's network namespace, or empty when it
// can. It makes a probe device and removes it at once: call it only inside a test's namespace.
std::string tunDeviceUnavailableReason(const std::string& devicePath = "/dev/net/tun");

// Drops CAP_NET_ADMIN from every capability set of the calling process, the bounding set too (a
// program it starts, even as root, runs without it). False with the reason in `error`.
bool dropNetAdminCapability(std::string* error);

// How a child in a namespace ended.
struct NamespaceChildResult {
  bool ran = false;     // the child was in its namespace and ran the body
  int status = -1;      // its wait status; -1 when it did not end within the bound
  std::string failure;  // empty when it passed; else why: the set-up, the body's text, its end
  bool passed() const { return ran && failure.empty(); }
};

// The body of a child in a namespace: returns empty when it passed, else what failed.
using NamespaceChildBody = std::function<std::string()>;

// Gathers a child body's failed checks into the text it returns (the test's assertions do not
// reach the parent from a forked child).
class NamespaceChildChecks {
 public:
  // Notes `what` when `condition` is false; returns `condition`.
  bool check(bool condition, const std::string& what) {
    if (!condition) failures_ += (failures_.empty() ? "" : "; ") + what;
    return condition;
  }
  const std::string& failures() const { return failures_; }

 private:
  std::string failures_;
};

struct PrivateNamespaceOptions {
  bool needsTunDevice = false;                // fail unless a TUN device can be made inside
  std::string tunDevicePath = "/dev/net/tun";
};

// Runs `body` in a forked child that has left for a new network namespace with `lo` up; the
// namespace ends with the child. The child has at most 30 s. A body that crashes or exits by
// itself fails with its wait status. Fails at once without the rights; with needsTunDevice,
// also when the namespace cannot make a TUN device through the path given.
NamespaceChildResult runInPrivateNetworkNamespace(const NamespaceChildBody& body,
                                                  const PrivateNamespaceOptions& options = {});

// For a program a test starts in a private namespace of its own (ChildProcess::Options::inChild):
// in the forked child before exec, leaves for a new network namespace and brings `lo` up, or
// writes why not to stderr and _exits with 125. Async-signal-safe.
void enterPrivateNetworkNamespaceInChild();

// For the main of a program whose cases run in a private namespace (PrivateNetworkNamespaceTestMain):
// leaves for a new network namespace with `lo` up. Call it before any thread exists. What
// failed stays for privateNetworkNamespaceFailure(); the process then stays where it was.
void enterPrivateNetworkNamespaceOfTestMain();

// Why the test main could not leave for its own namespace (the missing rights, the failed step),
// or empty when the process is in one; "not entered" when the main never tried (it only listed
// the cases, or the program has another main).
const std::string& privateNetworkNamespaceFailure();

// A network namespace with a name of its own, "hvxt-<tag>-<pid>-<n>" (the test's process id and
// a counter), made with `ip netns add` and its `lo` brought up. It is deleted by name when the
// object goes, and also when the process that made it dies in any other way: a reaper process
// started with it deletes it as soon as the maker's end of a pipe closes.
class NamedNetworkNamespace {
 public:
  explicit NamedNetworkNamespace(const std::string& tag);
  ~NamedNetworkNamespace();
  NamedNetworkNamespace(const NamedNetworkNamespace&) = delete;
  NamedNetworkNamespace& operator=(const NamedNetworkNamespace&) = delete;

  bool valid() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }  // why it could not be made
  const std::string& name() const { return name_; }

  // Runs `body` in a forked child that has joined the namespace (as runInPrivateNetworkNamespace).
  NamespaceChildResult run(const NamespaceChildBody& body) const;

  // `arguments` (arguments[0] a program's path) run inside the namespace: `ip netns exec NAME ...`.
  std::vector<std::string> commandInside(const std::vector<std::string>& arguments) const;

  // Whether a namespace of that name exists (under /run/netns).
  static bool exists(const std::string& name);

 private:
  std::string name_;
  std::string failure_;
  pid_t reaper_ = -1;
  int reaperPipe_ = -1;  // the maker's end: closing it lets the reaper delete the namespace
};

// The addresses of the two ends of a veth pair (prefix lengths apply to both). The defaults
// are documentation ranges, which nothing outside the pair answers.
struct VethPairAddresses {
  std::string firstIPv4 = "192.0.2.1";
  std::string secondIPv4 = "192.0.2.2";
  int ipv4PrefixLength = 24;
  std::string firstIPv6 = "2001:db8::1";
  std::string secondIPv6 = "2001:db8::2";
  int ipv6PrefixLength = 64;
};

// Bodies run side by side by VethNamespacePair::runBoth: each gets its end of a stream socket
// pair joining the two children (for handing over ports and keeping step) and returns empty
// when it passed, else what failed.
using PeerChildBody = std::function<std::string(int peerChannel)>;

// Two named network namespaces joined by a veth pair: the end kFirstInterface in the first, the
// end kSecondInterface in the second, each up with the addresses given (IPv6 ones usable at
// once: no duplicate address detection on the pair). Both namespaces, and with them the pair,
// are deleted by name when the object goes or the process dies (NamedNetworkNamespace).
class VethNamespacePair {
 public:
  static constexpr const char* kFirstInterface = "hvxveth0";
  static constexpr const char* kSecondInterface = "hvxveth1";

  explicit VethNamespacePair(const std::string& tag, VethPairAddresses addresses = {});

  bool valid() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }  // why the pair could not be made
  const NamedNetworkNamespace& first() const { return first_; }
  const NamedNetworkNamespace& second() const { return second_; }
  const VethPairAddresses& addresses() const { return addresses_; }

  // Runs `firstBody` in a child in the first namespace and `secondBody` in a child in the
  // second, at the same time; each child has at most 30 s.
  std::pair<NamespaceChildResult, NamespaceChildResult> runBoth(const PeerChildBody& firstBody,
                                                                const PeerChildBody& secondBody) const;

 private:
  NamedNetworkNamespace first_;
  NamedNetworkNamespace second_;
  VethPairAddresses addresses_;
  std::string failure_;
};

// A newline-ended line to the peer child. False when it could not be written.
bool sendToPeerChild(int peerChannel, const std::string& line);
// The peer child's next line (without its newline), or none when it did not come within
// `timeoutMs` or the peer closed its end.
std::optional<std::string> receiveFromPeerChild(int peerChannel, int timeoutMs = 10000);

}  // namespace hvx::test
