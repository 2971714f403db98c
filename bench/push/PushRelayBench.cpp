// One message from one push connection to another through a started hvx-pushd (the send, the
// server's store and routing, the push to the other connection), against a raw TCP relay in
// this process that moves the same bytes from one loopback socket to another, measured in the
// same run and reported as a ratio (push / raw relay).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/UniqueFd.h"
#include "platform/log/Logger.h"
#include "platform/push/PushFrameCodec.h"
#include "platform/push/PushFrames.h"
#include "platform/push/PushServerAddress.h"
#include "platform/push/VPSConnection.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

constexpr const char* kTopic = "com.vexlo.private.bench";
constexpr int64_t kCommand = 100;
constexpr auto kWait = std::chrono::seconds(5);
constexpr auto kReadyRecheck = std::chrono::milliseconds(2);

// Counts the pushes a connection gets and acknowledges each.
class CountingObserver : public VPSConnectionObserver {
 public:
  void connectionPushTokenChanged(const std::optional<hvx::Data>&) override {}
  void connectionIsConnectedChanged(bool) override { changed(); }
  void connectionReceivedPush(const VPSIncomingPush&, std::function<void()> acknowledge) override {
    acknowledge();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++pushes_;
    }
    changed_.notify_all();
  }
  void connectionReceivedOfflineMessagePending(const std::string&, const hvx::ValueDictionary&) override {}
  void connectionReceivedNoStorageResponse(const std::string&, const hvx::ValueDictionary&) override {}

  // The published topics come with no observer call of their own, so `ready` is looked at again
  // every few milliseconds as well as on each call (it reads the connection, outside the lock).
  bool waitFor(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, kReadyRecheck);
    }
    return true;
  }
  bool waitForPushes(uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return pushes_ >= count; });
  }
  void changed() { changed_.notify_all(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t pushes_ = 0;
};

std::shared_ptr<VPSConnection> connect(uint16_t port, const std::string& name,
                                       const std::shared_ptr<CountingObserver>& observer) {
  const platform::PushServerAddress address{"127.0.0.1", port};
  auto connection = VPSConnection::create(
      [address](std::string* error) { return platform::startPushServerConnect(address, error); },
      address.description(), std::make_shared<platform::MemoryPushIdentityStore>(),
      platform::Queue::serial("com.vexlo.bench.push." + name));
  connection->setObserver(observer);
  connection->setTopics({kTopic});
  connection->start();
  observer->waitFor([&] { return connection->state().publishedTopics.has_value(); });
  return connection;
}

// A loopback TCP relay: what arrives on one accepted socket is written to the other.
struct RawRelay {
  hvx::UniqueFd in;   // the sender's end
  hvx::UniqueFd out;  // the receiver's end
  std::thread thread;

  bool start() {
    hvx::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 2) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    in.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    out.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(in.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    hvx::UniqueFd from(::accept(listener.get(), nullptr, nullptr));
    if (::connect(out.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    hvx::UniqueFd to(::accept(listener.get(), nullptr, nullptr));
    if (!from || !to) return false;
    thread = std::thread([from = std::move(from), to = std::move(to)] {
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::recv(from.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t m = ::send(to.get(), buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (m <= 0) return;
          sent += m;
        }
      }
    });
    return true;
  }
  bool relay(const hvx::Data& bytes, hvx::Data& scratch) {
    if (::send(in.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
    for (size_t got = 0; got < scratch.size();) {
      const ssize_t n = ::recv(out.get(), scratch.data() + got, scratch.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  ~RawRelay() {
    in.reset();
    if (thread.joinable()) thread.join();
  }
};

// hvx-pushd on a state directory of its own; its push port, or 0 when it did not come up.
struct StartedServer {
  hvx::test::TemporaryDirectory state{"hvx-push-bench"};
  std::unique_ptr<hvx::test::ChildProcess> process;  // stopped before its directory goes
  uint16_t port = 0;

  bool start() {
    if (state.path().empty()) return false;
    process = std::make_unique<hvx::test::ChildProcess>(
        std::vector<std::string>{HVX_PUSHD, "--state", (state.path() / "state").string()},
        hvx::test::ChildProcess::Options{.errorsTo = "/dev/null"});
    const std::string marker = "push-port=";
    return process->started() && process->waitUntil([&] {
      for (const std::string& line : process->lines()) {
        if (line.rfind(marker, 0) == 0) port = static_cast<uint16_t>(std::stoi(line.substr(marker.size())));
      }
      return port != 0;
    });
  }
};

void BM_MessageThroughPushServerVsRawRelay(benchmark::State& state) {
  hvx::Logger::shared().setDefaultCategory("Bench");
  StartedServer server;
  if (!server.start()) {
    state.SkipWithError("hvx-pushd did not start");
    return;
  }
  auto senderObserver = std::make_shared<CountingObserver>();
  auto receiverObserver = std::make_shared<CountingObserver>();
  std::shared_ptr<VPSConnection> sender = connect(server.port, "sender", senderObserver);
  std::shared_ptr<VPSConnection> receiver = connect(server.port, "receiver", receiverObserver);
  if (!sender->isConnected() || !receiver->pushToken()) {
    state.SkipWithError("the connections did not come up");
    return;
  }
  const hvx::ValueDictionary body{{"t", *receiver->pushToken()}, {"sP", "mailto:bench@example.com"},
                                  {"P", hvx::Data(256, 0x42)}};
  // The raw relay moves the bytes of the very send frame the connection writes.
  const hvx::Data frame =
      platform::encodePushFrame(platform::pushFrameDictionary(platform::PushSendFrame{1, kTopic, kCommand, body})).value();
  RawRelay relay;
  if (!relay.start()) {
    state.SkipWithError("the raw relay did not start");
    return;
  }
  hvx::Data scratch(frame.size());

  double rawTotal = 0;
  double pushTotal = 0;
  uint64_t delivered = 0;
  for (auto _ : state) {
    double start = platform::Clock::monotonicNow();
    if (!relay.relay(frame, scratch)) {
      state.SkipWithError("the raw relay failed");
      break;
    }
    rawTotal += platform::Clock::monotonicNow() - start;

    start = platform::Clock::monotonicNow();
    sender->sendCommand(kTopic, kCommand, body, VPSSendHandlers{});
    if (!receiverObserver->waitForPushes(++delivered)) {
      state.SkipWithError("a message did not arrive");
      break;
    }
    pushTotal += platform::Clock::monotonicNow() - start;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["raw_relay_us"] = rawTotal / n * 1e6;
  state.counters["push_us"] = pushTotal / n * 1e6;
  state.counters["ratio"] = rawTotal > 0 ? pushTotal / rawTotal : 0;
  sender->stop();
  receiver->stop();
}
BENCHMARK(BM_MessageThroughPushServerVsRawRelay)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
