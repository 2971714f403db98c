// A client's companion socket open, from the request handler to the descriptor at the client:
// the entitlement check over the client registry, a tunnel controller that answers at once
// with one end of a new socket pair on the main queue, the "device-socket" event carrying the
// descriptor over the client's connection, and the client's read of it on its own thread. In
// the same run and loop, the floor: a new socket pair whose end goes as SCM_RIGHTS over a
// socket pair and is read back. Reported per iteration as the open's time, and as counters the
// p50 and p99 of both and their ratios (open / raw).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/core/api/DaemonRequestFrame.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/base/UniqueFd.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/IpcConnection.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/Logger.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/Queue.h"
#include "platform/system/ApplicationProcessTable.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/requests/SocketPairOpeningTunnel.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// The client's entitlement, its set-up info and the request's options must all name the same
// service for the open to pass the check.
constexpr const char* kSocketOpenBenchService = "com.vexlo.torvik";

// Points at the engine on main's stack and is set before the benchmarks run. The benchmark needs
// it to run the main queue while it waits for a descriptor.
platform::ProductionEngine* socketOpenBenchEngine = nullptr;

// The daemon side the handler asks, over the client registry.
class SocketOpenBenchFrame final : public hvx::core::DaemonRequestFrame {
 public:
  explicit SocketOpenBenchFrame(std::shared_ptr<hvx::core::HVXDaemonClientRegistry> registry)
      : registry_(std::move(registry)) {}
  // The plain validation accepts any caller; the two entitlement checks below go to the real
  // registry, so their cost is part of the measured open.
  bool validateListenerForLocalObject(const std::shared_ptr<QLLocalObject>&) override { return true; }
  bool validateListenerForLocalObjectAndCheckEntitlement(const std::shared_ptr<QLLocalObject>& caller,
                                                         std::string_view entitlement) override {
    return registry_->validateListenerForLocalObjectAndCheckEntitlement(caller, entitlement);
  }
  bool validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
      const std::shared_ptr<QLLocalObject>& caller, std::string_view entitlement,
      const std::optional<std::string>& service) override {
    return registry_->validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
        caller, entitlement, service);
  }
  // This and the other fixed answers below exist to satisfy the interface; the account, block and
  // client-index calls report failure.
  std::shared_ptr<HVXDAccount> accountWithIdentifierLocalObjectRequiredEntitlement(
      const std::optional<std::string>&, const std::shared_ptr<QLLocalObject>&, std::string_view) override {
    return nullptr;
  }
  bool validateListenerForLocalObjectAndPerformBlock(const std::shared_ptr<QLLocalObject>&,
                                                     const ValidatedBlock&) override {
    return false;
  }
  bool clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(size_t, const std::optional<std::string>&,
                                                                     std::string_view, bool) override {
    return false;
  }
  // The event proxy comes from the real registry, so an event sent through it travels over the
  // client's actual connection.
  EventProxy listenerForLocalObject(const std::shared_ptr<QLLocalObject>& caller) override {
    return registry_->listenerProxyForLocalObject(caller);
  }
  void setIsHardReset(bool) override {}
  bool isHardReset() const override { return false; }
  bool cloudPairingBeforeFirstUnlock() const override { return false; }
  void setCloudPairingBeforeFirstUnlock(bool) override {}
  void dropQueuedBroadcastsForServices(const std::vector<std::shared_ptr<::HVXDService>>&) override {}
  void updateTopics() override {}
  const std::shared_ptr<PXMessageDelivery>& domovaMessageDelivery() const override { return delivery_; }
  std::optional<hvx::Data> pushToken() const override { return std::nullopt; }

 private:
  std::shared_ptr<hvx::core::HVXDaemonClientRegistry> registry_;
  // Stays null. It is a member because domovaMessageDelivery() returns a reference, which needs an
  // object that outlives the call.
  std::shared_ptr<PXMessageDelivery> delivery_;
};

// Reads `fd` on its own thread and counts the descriptors that arrive (closing each); wakes the
// main queue after each, so that the main thread's wait ends at once.
class SocketOpenBenchReader {
 public:
  // Members are initialised in the order of their declaration, and thread_ is declared last, so
  // the flag and the counter are ready when run() starts. The reader borrows `fd` and does not
  // close it.
  explicit SocketOpenBenchReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  // The poll in run() waits at most 50 ms at a time, so the join follows soon after the flag is
  // set. The descriptor must stay open until then.
  ~SocketOpenBenchReader() {
    stop_.store(true);
    thread_.join();
  }
  uint64_t received() const { return received_.load(); }

 private:
  void run() {
    while (!stop_.load()) {
      pollfd watched{fd_, POLLIN, 0};
      // A timeout or an error leads back to the check of stop_, which an unlimited wait would
      // never reach on a silent socket.
      if (::poll(&watched, 1, 50) <= 0) continue;
      char bytes[4096];
      // There is room for eight descriptors in one read. The alignment is needed because the CMSG
      // macros treat this buffer as cmsghdr structures.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
      iovec io{bytes, sizeof bytes};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      // MSG_DONTWAIT keeps the thread from blocking here if the data is gone after the poll, so it
      // can still see stop_. The bytes read are discarded; what counts is the control data.
      if (::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) <= 0) continue;
      uint64_t arrived = 0;
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // The length in the header includes the header itself, so that part is taken off first. On
        // 64-bit Linux one descriptor gives 20 - 16 = 4 bytes, and 4 / 4 = 1.
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int descriptor = -1;
          // The control data need not be aligned for an int, so the descriptor is copied out
          // instead of being read through a cast pointer.
          std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
          ::close(descriptor);
          ++arrived;
        }
      }
      // Event bytes can arrive without a descriptor, and such a read must not end the wait of the
      // main thread.
      if (arrived == 0) continue;
      // The counter goes up before the wake-up is queued, so the main thread finds the new value
      // when the empty block makes it test its condition again.
      received_.fetch_add(arrived);
      platform::Queue::main().async([] {});
    }
  }

  const int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  // Keep this member last: the thread uses all the others as soon as it is constructed.
  std::thread thread_;
};

// One registered client entitled to open sockets for the service, its connection's far end
// read by a reader thread, and the request handlers with the tunnel and the frame installed.
struct SocketOpenBenchScene {
  hvx::test::TemporaryRoot root;
  std::shared_ptr<hvx::core::HVXDaemonClientRegistry> registry;
  std::shared_ptr<platform::IpcConnection> connection;
  hvx::UniqueFd clientEnd;
  std::shared_ptr<QLLocalObject> caller;
  platform::Queue queue = platform::Queue::serial("com.example.socket-open-bench");
  std::unique_ptr<SocketOpenBenchReader> reader;

  // The substitutes and the registry are in place before the client registers, and the frame is
  // installed once the registry it wraps is set up. The reader starts last, when the rest of the
  // scene is complete.
  SocketOpenBenchScene() {
    if (!root.ready()) std::abort();
    hvx::Instances::installForTesting<HVXPairingManager>(std::make_shared<hvx::test::FakePairingManager>());
    hvx::Instances::installForTesting<HVXDServiceController>(hvx::core::HVXDServiceController::create());
    registry = hvx::core::HVXDaemonClientRegistry::create();
    registry->setDaemon(std::weak_ptr<::HVXDaemon>());
    registry->setApplicationProcessTable(std::make_shared<platform::ApplicationProcessTable>());
    int pair[2];
    // One end goes to the daemon's connection and the other plays the client. Both are
    // non-blocking.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    clientEnd = hvx::UniqueFd(pair[1]);
    platform::AuditToken token;
    token.pid = 4242;
    token.startTime = 1;
    connection = platform::IpcConnection::create(hvx::UniqueFd(pair[0]), queue, token, [](const auto&, auto&) {});
    connection->resume();
    const hvx::ValueDictionary entitlements{
        {std::string(kHVXSelfSessionEntitlement), hvx::Value(hvx::Value::Array{hvx::Value(kSocketOpenBenchService)})}};
    const hvx::ValueDictionary setupInfo{{"services", hvx::Value(hvx::Value::Array{hvx::Value(kSocketOpenBenchService)})}};
    if (!registry->_setupListenerConnectionListenerIDPidSetupInfoEntitlementsSetupCompletionBlock(
            connection, "socket-bench-client", token.pid, setupInfo, entitlements, nullptr)) {
      std::abort();
    }
    // This proxy stands for the connection in the request's context, and is how the registry finds
    // the client again.
    caller = ql_local_object_from_connection(connection);
    hvx::Instances::installForTesting<hvx::core::DaemonRequestFrame>(std::make_shared<SocketOpenBenchFrame>(registry));
    hvx::Instances::installForTesting<HVXUTunController>(
        std::make_shared<hvx::requests::testing::SocketPairOpeningTunnel>());
    // The reader gets the bare descriptor, while clientEnd keeps the ownership and has to outlive
    // it.
    reader = std::make_unique<SocketOpenBenchReader>(clientEnd.get());
  }
  // The reader is joined first because it still polls clientEnd. The connection is then cancelled,
  // and the empty synchronous block waits for work already on its serial queue. The installed
  // frame also holds the registry, so that reference lasts until the instances are reset.
  ~SocketOpenBenchScene() {
    reader.reset();
    registry.reset();
    connection->cancel();
    connection->queue().sync([] {});
    hvx::Instances::resetForTesting();
  }
};

// The raw floor: a new socket pair, one end sent as SCM_RIGHTS over `link` and read back.
void socketOpenBenchRawSend(int sender, int receiver) {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  // A stream socket needs at least one byte of ordinary data to carry control data, so a single
  // byte goes with the descriptor.
  char byte = 'x';
  iovec io{&byte, 1};
  // CMSG_SPACE includes the trailing padding and sizes the buffer, while CMSG_LEN below leaves it
  // out and sizes the message. On 64-bit Linux these are 24 and 20 bytes for one int.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &ends[0], sizeof(int));
  // Once sent, the message in flight holds its own reference to the socket, so both local ends can
  // be closed before the receiver reads.
  if (::sendmsg(sender, &message, 0) != 1) std::abort();
  ::close(ends[0]);
  ::close(ends[1]);
  alignas(cmsghdr) char received[CMSG_SPACE(sizeof(int))] = {};
  msghdr in{};
  in.msg_iov = &io;
  in.msg_iovlen = 1;
  in.msg_control = received;
  in.msg_controllen = sizeof received;
  // The link is blocking and carries one byte per call, so this read takes exactly the message
  // sent above.
  if (::recvmsg(receiver, &in, MSG_CMSG_CLOEXEC) != 1) std::abort();
  cmsghdr* got = CMSG_FIRSTHDR(&in);
  if (!got || got->cmsg_type != SCM_RIGHTS) std::abort();
  int descriptor = -1;
  std::memcpy(&descriptor, CMSG_DATA(got), sizeof(int));
  ::close(descriptor);
}

// Takes the samples by value, so sorting leaves the caller's order alone. The index is the
// fraction of the count, rounded down: with 10 samples, 0.5 gives index 5 and 0.99 gives 9. The
// cap keeps a fraction of 1 inside the vector, and no samples give 0.
double socketOpenBenchPercentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t at = std::min(samples.size() - 1, static_cast<size_t>(fraction * static_cast<double>(samples.size())));
  return samples[at];
}

void BM_SocketOpenToClient(benchmark::State& state) {
  // The scene comes before the handlers, so the frame and the tunnel are installed when they are
  // built, and the handlers are destroyed before the scene is torn down.
  SocketOpenBenchScene scene;
  hvx::requests::HVXDaemonCompanionRequests handlers;
  QLMessageContext context;
  context.setLocalObject(scene.caller);
  const hvx::ValueDictionary options{{"service", hvx::Value(kSocketOpenBenchService)},
                                     {std::string(HVXDevicePropertyDefaultPairedDevice), hvx::Value(true)},
                                     {"completionHandlerID", hvx::Value("bench")}};
  // The link is made once, outside the loop, so the floor pays for the new pair and its transfer
  // but not for the carrier.
  int link[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) std::abort();
  const hvx::UniqueFd sender(link[0]);
  const hvx::UniqueFd receiver(link[1]);
  std::vector<double> opens;
  std::vector<double> raws;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    // Read before the request goes out, so an arrival at any later moment makes the count larger
    // than this value.
    const uint64_t before = scene.reader->received();
    const Clock::time_point start = Clock::now();
    handlers.openSocketWithOptionsMessageContext(options, context);
    // The tunnel answers on the main queue, which this call runs on the present thread; without it
    // the open could not complete. The limit of 5 ends the wait if no descriptor comes.
    if (!socketOpenBenchEngine->runUntil([&] { return scene.reader->received() > before; }, 5)) {
      state.SkipWithError("the descriptor did not reach the client");
      // SkipWithError does not leave the loop by itself, so the break is needed. The failed open
      // adds no sample.
      break;
    }
    const double open = std::chrono::duration<double>(Clock::now() - start).count();
    // The floor is timed straight after the open in the same iteration, so both distributions come
    // from the same conditions and have equally many samples.
    const Clock::time_point rawStart = Clock::now();
    socketOpenBenchRawSend(sender.get(), receiver.get());
    raws.push_back(std::chrono::duration<double>(Clock::now() - rawStart).count());
    opens.push_back(open);
    // Hands over the open's time alone, so the raw send and the bookkeeping stay out of the
    // reported time. UseManualTime in the registration below makes the library use this value.
    state.SetIterationTime(open);
  }
  const double openP50 = socketOpenBenchPercentile(opens, 0.5);
  const double openP99 = socketOpenBenchPercentile(opens, 0.99);
  const double rawP50 = socketOpenBenchPercentile(raws, 0.5);
  const double rawP99 = socketOpenBenchPercentile(raws, 0.99);
  // Samples are in seconds: 0.000035 becomes 35 microseconds.
  state.counters["open_p50_us"] = openP50 * 1e6;
  state.counters["open_p99_us"] = openP99 * 1e6;
  state.counters["raw_p50_us"] = rawP50 * 1e6;
  state.counters["raw_p99_us"] = rawP99 * 1e6;
  // Without samples the percentile is 0, and the ratio is then reported as 0 instead of dividing
  // by it.
  state.counters["p50_ratio"] = rawP50 > 0 ? openP50 / rawP50 : 0;
  state.counters["p99_ratio"] = rawP99 > 0 ? openP99 / rawP99 : 0;
}
BENCHMARK(BM_SocketOpenToClient)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  platform::ProductionEngine engine;
  // The engine has to exist and be published before RunSpecifiedBenchmarks, and it lives on this
  // stack until the run is over.
  socketOpenBenchEngine = &engine;
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever is left is a mistake and ends the
  // program with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
