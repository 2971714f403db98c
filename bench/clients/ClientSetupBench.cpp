// One client set-up through the client endpoint and the client registry (the request, its empty
// reply and the setupCompleteWithInfo: event, with the daemon side in another process), against
// a raw Unix-socket echo of the same bytes between two processes, measured in the same run and
// reported as a ratio (registry / raw; 1.0 would mean no cost beyond moving the bytes).
//
// Both servers are forked before the benchmark starts any thread. The daemon side runs the
// built-in services, the inert neighbours and the built-in entitlement policy, which grants
// this program (installed beside itself) every entitlement.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench/support/ExactSocketIo.h"
#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"
#include "HVXAgent/neighbours/InstallInertNeighbours.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/FrameEncoder.h"
#include "platform/log/Logger.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Engine.h"
#include "tests/HVXAgent/pairing/fakes/QuietPairingManager.h"

namespace {

// The limit holds for one wait, not for a whole set-up: the reply gets up to 5 seconds, and each
// event after it gets 5 more.
constexpr double kWaitSeconds = 5;

// The pairing manager the daemon side's factory hands out. It reports no device and no keys, so a
// set-up runs as on a machine that has never been paired.
class NoPairedDevice final : public hvx::pairing::testing::QuietPairingManager {
 public:
  std::optional<std::string> pairedDeviceUniqueID() const override { return std::nullopt; }
  std::set<std::string> allPairedUniqueIDs() const override { return {}; }
  bool isCurrentDevicePairedOrPairing() const override { return false; }
  std::optional<hvx::Data> pairedDevicePublicKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassAKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassCKey() const override { return std::nullopt; }
};

// Used both for the real set-up and, through frameSize, for the length of the raw request. Its
// content must stay the same from call to call, or the two halves would no longer move equal byte
// counts.
platform::IpcMessage setupRequest() {
  hvx::ValueDictionary setupInfo;
  setupInfo.set("services", hvx::Value(hvx::Value::Array{hvx::Value("com.vexlo.torvik"), hvx::Value("com.vexlo.qvt")}));
  setupInfo.set("commands", hvx::Value(hvx::Value::Array{hvx::Value(100), hvx::Value(101)}));
  setupInfo.set("capabilities", hvx::Value(int64_t{5}));
  setupInfo.set("bundleID", hvx::Value("com.example.bench"));
  hvx::ValueDictionary body;
  body.set("setup-request", hvx::Value(true));
  body.set("portName", hvx::Value("com.example.bench.listener"));
  body.set("setupInfo", hvx::Value(std::move(setupInfo)));
  platform::IpcMessage message(std::move(body));
  message.setMessageId(1);
  return message;
}

// Encodes the message just to count its bytes. 0 stands for a failed encoding.
size_t frameSize(const platform::IpcMessage& message) {
  std::optional<hvx::Data> frame = platform::FrameEncoder::encode(message, nullptr);
  return frame ? frame->size() : 0;
}

// ---- the two servers ----

[[noreturn]] void runDaemonSide(const std::filesystem::path& root, int readyFd) {
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  // Runs in the forked child, so this root is set in the child's memory alone; the benchmark
  // process sets its own copy later.
  platform::RootDirectory::setCurrent(root);
  platform::RootDirectory::ensureLayout();
  hvx::installInertNeighbours();
  // Both factories are in place before the registry and the endpoint are created, so whatever
  // these look up finds the bench's instances.
  hvx::Instances::setFactory<HVXPairingManager>([] { return std::make_shared<NoPairedDevice>(); });
  hvx::Instances::setFactory<HVXDServiceController>([] { return hvx::core::HVXDServiceController::create(); });
  std::shared_ptr<hvx::core::HVXDaemonClientRegistry> registry = hvx::core::HVXDaemonClientRegistry::create();
  registry->setDaemon(std::weak_ptr<::HVXDaemon>());
  auto endpoint = std::make_shared<HVXDaemonMIGInterface>();
  endpoint->setDelegate(registry);
  endpoint->acceptIncomingGrantRequests();
  // One byte carries the outcome to the waiting parent: 'r' when the endpoint has a server, 'x'
  // when it has none.
  const char ready = endpoint->server() ? 'r' : 'x';
  (void)::write(readyFd, &ready, 1);
  ::close(readyFd);
  platform::runMainLoop();
  ::_exit(0);
}

using hvxbench::readExactly;
using hvxbench::writeExactly;

// Reads the answer size once (8 bytes), then for each request of `requestSize` bytes writes
// that many bytes back.
[[noreturn]] void runEchoSide(int fd, size_t requestSize) {
  // The size arrives as the raw bytes of a uint64_t, with no byte-order conversion, since both
  // ends run on the same machine.
  uint64_t answerSize = 0;
  if (!readExactly(fd, reinterpret_cast<char*>(&answerSize), sizeof answerSize)) ::_exit(0);
  std::string request(requestSize, '\0');
  const std::string answer(answerSize, 'a');
  // Ends when the parent closes its end of the socket pair. The answer is built once beforehand,
  // so the loop does nothing but socket reads and writes.
  while (readExactly(fd, request.data(), request.size())) {
    if (!writeExactly(fd, answer.data(), answer.size())) break;
  }
  ::_exit(0);
}

// Filled in by startServers. Each child sees the values as they stood at its fork, so whatever it
// needs must be set before that. The -1 defaults tell stopServers what was never started.
struct Servers {
  std::filesystem::path root;
  pid_t daemon = -1;
  pid_t echo = -1;
  int echoFd = -1;
  size_t requestSize = 0;
  bool ready = false;
} servers;

// ---- the measurement ----

// One set-up on `client`: the reply and the setup event. The bytes that came back, or 0.
size_t setUpOnce(hvx::client::BlockingServiceConnection& client) {
  platform::IpcReply reply = client.sendWithReply(setupRequest(), kWaitSeconds);
  if (!reply.message) return 0;
  size_t bytes = frameSize(*reply.message);
  // Other events may come before the awaited one; their bytes count too. A wait that yields no
  // event ends the loop, and the set-up counts as failed with 0.
  while (std::optional<platform::IpcMessage> event = client.nextEvent(kWaitSeconds)) {
    bytes += frameSize(*event);
    if (event->body().find("selector") &&
        event->body().find("selector")->as<std::string>() == std::optional<std::string>("setupCompleteWithInfo:")) {
      return bytes;
    }
  }
  return 0;
}

void BM_SetupThroughRegistryVsRawEcho(benchmark::State& state) {
  if (!servers.ready) {
    state.SkipWithError("the servers did not start");
    return;
  }
  // Must come before the connect, so that the client works under the same temporary root as the
  // daemon side.
  platform::RootDirectory::setCurrent(servers.root);
  std::unique_ptr<hvx::client::BlockingServiceConnection> client =
      hvx::client::BlockingServiceConnection::connect(kHVXDaemonAuthGrantPortName);
  if (!client) {
    state.SkipWithError("cannot reach the endpoint");
    return;
  }
  // A first set-up outside the measurement tells the raw echo how much to answer.
  const uint64_t answerSize = setUpOnce(*client);
  if (answerSize == 0 || !writeExactly(servers.echoFd, reinterpret_cast<const char*>(&answerSize), sizeof answerSize)) {
    state.SkipWithError("no setupCompleteWithInfo:");
    return;
  }
  const std::string request(servers.requestSize, 'q');
  // Allocated outside the loop, so the raw half's time holds no allocation.
  std::string answer(answerSize, '\0');

  double rawTotal = 0;
  double registryTotal = 0;
  // The halves alternate within each iteration, so a change in the machine's load falls on both
  // rather than skewing the ratio.
  for (auto _ : state) {
    double start = platform::Clock::monotonicNow();
    if (!writeExactly(servers.echoFd, request.data(), request.size()) ||
        !readExactly(servers.echoFd, answer.data(), answer.size())) {
      state.SkipWithError("the raw echo failed");
      break;
    }
    rawTotal += platform::Clock::monotonicNow() - start;

    start = platform::Clock::monotonicNow();
    if (setUpOnce(*client) == 0) {
      state.SkipWithError("a set-up failed");
      break;
    }
    registryTotal += platform::Clock::monotonicNow() - start;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["request_bytes"] = static_cast<double>(servers.requestSize);
  state.counters["answer_bytes"] = static_cast<double>(answerSize);
  // Totals are in seconds: 1000 iterations taking 0.05 s raw and 0.5 s through the registry give
  // 50 us, 500 us and a ratio of 10.
  state.counters["raw_echo_us"] = rawTotal / n * 1e6;
  state.counters["registry_us"] = registryTotal / n * 1e6;
  state.counters["ratio"] = rawTotal > 0 ? registryTotal / rawTotal : 0;
}
// Most of the work happens in the other processes while this one waits, which its CPU time would
// not show; wall time does.
BENCHMARK(BM_SetupThroughRegistryVsRawEcho)->UseRealTime();

void startServers() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char name[] = "/tmp/hvx-client-setup-bench-XXXXXX";
  // Any early return leaves `ready` false, so the benchmark reports an error instead of running,
  // and stopServers still clears up what was started.
  if (!::mkdtemp(name)) return;
  servers.root = name;
  // Computed before the forks, because the echo child needs it as its read length.
  servers.requestSize = frameSize(setupRequest());

  int ready[2];
  if (::pipe(ready) != 0) return;
  servers.daemon = ::fork();
  if (servers.daemon == 0) {
    ::close(ready[0]);
    runDaemonSide(servers.root, ready[1]);
  }
  ::close(ready[1]);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  servers.echo = ::fork();
  if (servers.echo == 0) {
    ::close(pair[0]);
    runEchoSide(pair[1], servers.requestSize);
  }
  ::close(pair[1]);
  servers.echoFd = pair[0];

  char answer = 0;
  // Blocks until the daemon side reports. The parent closed its write end before forking the echo
  // side, so a daemon side that dies early gives end of file here, not a hang.
  servers.ready = ::read(ready[0], &answer, 1) == 1 && answer == 'r';
  ::close(ready[0]);
}

void stopServers() {
  if (servers.echoFd >= 0) ::close(servers.echoFd);
  for (pid_t pid : {servers.daemon, servers.echo}) {
    // A pid of -1 must never reach kill, which would then signal every process this user may
    // signal.
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (!servers.root.empty()) {
    // Removal comes after both children are reaped, so nothing writes into the tree any more. The
    // error code keeps a failed removal from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(servers.root, ignored);
  }
}

}  // namespace

int main(int argc, char** argv) {
  startServers();  // before anything starts a thread
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopServers();
  return 0;
}
