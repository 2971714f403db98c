// A client's set-up round trip against a running halvixd (started here on a temporary root, once
// for each kind of client, and measured once its start-up work has ended) through the client
// library's blocking form, on one kept connection: the set-up request, and the
// setupCompleteWithInfo: event and the empty reply that answer it. Measured in interleaved
// blocks with a raw Unix-socket echo of the same byte counts between this process and a child,
// and reported as a ratio (set-up / raw echo; the target is at most 3). Where dbus-daemon is
// installed, a D-Bus method call with byte arrays of the same sizes through a bus of its own is
// measured in the same blocks and its ratio printed too.
//
// Two clients: one with no entitlement (the built-in policy grants nothing to a program outside
// halvixd's directory), and one entitled by conf/entitlements.plist to one service, so that its
// event carries that service. Every set-up on the kept connection replaces the client's previous
// registration, as a client that sets up again would.
//
// The daemon writes its log to a file under its root, as it would to a journal.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/BenchHalvixd.h"
#include "bench/support/ExactSocketIo.h"
#include "bench/support/ProcessIdle.h"
#include "bench/roundtrip/DBusCall.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/ipc/FrameEncoder.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Clock.h"
#include "tests/support/ChildProcess.h"

namespace {

constexpr double kWaitSeconds = 5;
// Round trips per block; the blocks of the two kinds alternate.
constexpr int kBlock = 25;
constexpr double kTargetRatio = 3;
constexpr double kTargetDBusRatio = 0.7;
constexpr const char* kService = "com.vexlo.torvik";
constexpr const char* kMessagingEntitlement = "com.vexlo.private.hvx.messaging";

// The entitled client asks for its service; the other asks for none.
platform::IpcMessage setupRequest(bool withService) {
  hvx::ValueDictionary setupInfo;
  if (withService) setupInfo.set("services", hvx::Value(hvx::Value::Array{hvx::Value(kService)}));
  setupInfo.set("processName", hvx::Value("bench_roundtrip"));
  hvx::ValueDictionary body;
  body.set("setup-request", hvx::Value(true));
  body.set("portName", hvx::Value("bench.roundtrip." + std::to_string(::getpid())));
  body.set("setupInfo", hvx::Value(std::move(setupInfo)));
  return platform::IpcMessage(std::move(body));
}

// The bytes of `message` on the wire (the connection gives it an id: sized with one).
size_t frameSize(const platform::IpcMessage& message) {
  platform::IpcMessage sized(message.body(), message.kind());
  sized.setMessageId(message.messageId() == 0 ? 1 : message.messageId());
  sized.setReplyTo(message.replyTo());
  std::optional<hvx::Data> frame = platform::FrameEncoder::encode(sized, nullptr);
  return frame ? frame->size() : 0;
}

using hvxbench::readExactly;
using hvxbench::writeExactly;

// ---- the raw echo: a child that reads the two sizes once, then answers each request ----

struct RawEcho {
  pid_t pid = -1;
  int fd = -1;
  size_t requestSize = 0;
  size_t answerSize = 0;

  [[noreturn]] static void serve(int fd) {
    uint64_t sizes[2] = {0, 0};
    if (!readExactly(fd, reinterpret_cast<char*>(sizes), sizeof sizes)) ::_exit(0);
    std::string request(sizes[0], '\0');
    const std::string answer(sizes[1], 'a');
    while (readExactly(fd, request.data(), request.size())) {
      if (!writeExactly(fd, answer.data(), answer.size())) break;
    }
    ::_exit(0);
  }

  bool start() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::close(pair[0]);
      serve(pair[1]);
    }
    ::close(pair[1]);
    fd = pair[0];
    return pid > 0;
  }

  bool setSizes(size_t request, size_t answer) {
    requestSize = request;
    answerSize = answer;
    const uint64_t sizes[2] = {request, answer};
    return writeExactly(fd, reinterpret_cast<const char*>(sizes), sizeof sizes);
  }

  // Seconds for `count` round trips; negative on a failure.
  double run(int count) {
    const std::string request(requestSize, 'q');
    std::string answer(answerSize, '\0');
    const double start = platform::Clock::monotonicNow();
    for (int i = 0; i < count; ++i) {
      if (!writeExactly(fd, request.data(), request.size()) || !readExactly(fd, answer.data(), answer.size())) return -1;
    }
    return platform::Clock::monotonicNow() - start;
  }

  void stop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// ---- the daemon ----

std::string ownExecutable() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// An entitlement policy that gives this program the messaging entitlement for one service.
bool writeEntitlements(const std::filesystem::path& root) {
  const std::filesystem::path conf = root / "conf";
  std::error_code error;
  std::filesystem::create_directories(conf, error);
  const std::filesystem::path file = conf / "entitlements.plist";
  {
    std::ofstream out(file);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>" << ownExecutable() << "</key><dict><key>*</key><dict>"
        << "<key>" << kMessagingEntitlement << "</key><array><string>" << kService << "</string></array>"
        << "</dict></dict></dict></plist>\n";
    if (!out) return false;
  }
  return ::chmod(file.c_str(), 0600) == 0;
}

// A halvixd on a temporary root of its own, and this process's root set to it.
class Daemon {
 public:
  explicit Daemon(bool entitled) {
    char name[] = "/tmp/hvx-roundtrip-bench-XXXXXX";
    if (!::mkdtemp(name)) return;
    root_ = name;
    if (entitled && !writeEntitlements(root_)) return;
    const std::string log = (root_ / "halvixd.log").string();
    process_ = std::make_unique<hvx::test::ChildProcess>(
        std::vector<std::string>{hvx::bench::benchHalvixd(), "--root", root_.string()},
        hvx::test::ChildProcess::Options{.errorsTo = log.c_str()});
  }

  ~Daemon() {
    client_.reset();
    if (process_ && process_->started()) {
      process_->deliver(SIGTERM);
      process_->waitForExit();
    }
    process_.reset();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  // Connects once the endpoint answers (a bounded wait), then lets the daemon's start-up work
  // (its first key pair among it) end, so that it does not run beside the measurement. The
  // client, kept for later calls, or null.
  hvx::client::BlockingServiceConnection* connect(std::string* error) {
    if (client_ && client_->isConnected()) return client_.get();
    client_.reset();
    if (!process_ || !process_->started()) {
      *error = "halvixd did not start";
      return nullptr;
    }
    platform::RootDirectory::setCurrent(root_);
    process_->waitUntil([&] {
      client_ = hvx::client::BlockingServiceConnection::connect(kHVXDaemonAuthGrantPortName, error);
      return client_ != nullptr;
    });
    if (client_) hvx::bench::waitUntilIdle(*process_);
    return client_.get();
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<hvx::test::ChildProcess> process_;
  std::unique_ptr<hvx::client::BlockingServiceConnection> client_;
};

// One set-up: the reply, and the event the daemon sends before it. True when both came (and,
// for the entitled client, the event names its service); `answerBytes` gets the bytes of the
// two frames.
bool setUpOnce(hvx::client::BlockingServiceConnection& client, const platform::IpcMessage& request,
               bool wantService, size_t* answerBytes = nullptr) {
  platform::IpcMessage copy(request.body());
  platform::IpcReply reply = client.sendWithReply(std::move(copy), kWaitSeconds);
  if (!reply.message) return false;
  std::optional<platform::IpcMessage> event = client.nextEvent(0);
  if (!event) return false;
  const hvx::Value body(event->body());
  if (body.get<std::string>("selector") != "setupCompleteWithInfo:") return false;
  if (wantService) {
    // The setup dictionary is the call's first argument; the entitled service is in its serviceInfo.
    const hvx::Value* arguments = event->body().find("arguments");
    const hvx::Value::Array* list = arguments ? arguments->arrayValue() : nullptr;
    const hvx::ValueDictionary* info = list && !list->empty() ? list->front().dictionaryValue() : nullptr;
    const hvx::Value* services = info ? info->find("serviceInfo") : nullptr;
    const hvx::ValueDictionary* byService = services ? services->dictionaryValue() : nullptr;
    if (!byService || !byService->find(kService)) return false;
  }
  if (answerBytes) *answerBytes = frameSize(*event) + frameSize(*reply.message);
  return true;
}

struct Summary {
  std::string name;
  double roundTripMicros = 0;
  double rawMicros = 0;
  double dbusMicros = 0;  // 0: not measured
};
std::vector<Summary> summaries;

// The D-Bus comparison, started in main before anything else (its answering child is forked
// and must hold no descriptor of the others); none where it cannot run.
std::unique_ptr<DBusCall> dbusComparison;
std::string dbusMissing;

// One daemon for each kind of client, kept from one run of its benchmark to the next (Google
// Benchmark runs one several times to size it); stopped at the end of main.
std::unique_ptr<Daemon> daemons[2];

void runSetUpBench(benchmark::State& state, bool entitled) {
  std::unique_ptr<Daemon>& daemon = daemons[entitled ? 1 : 0];
  if (!daemon) daemon = std::make_unique<Daemon>(entitled);
  std::string error;
  hvx::client::BlockingServiceConnection* client = daemon->connect(&error);
  if (!client) {
    state.SkipWithError(("cannot reach halvixd: " + error).c_str());
    return;
  }
  const platform::IpcMessage request = setupRequest(entitled);
  // A first set-up outside the measurement gives the answer's size.
  size_t answerSize = 0;
  RawEcho echo;
  if (!setUpOnce(*client, request, entitled, &answerSize)) {
    state.SkipWithError("no setupCompleteWithInfo: (or without the entitled service)");
    return;
  }
  if (!echo.start() || !echo.setSizes(frameSize(request), answerSize)) {
    state.SkipWithError("the raw echo did not start");
    return;
  }

  DBusCall* dbusCall = dbusComparison.get();
  double raw = 0;
  double roundTrips = 0;
  double dbusTotal = 0;
  for (auto _ : state) {
    const double rawBlock = echo.run(kBlock);
    if (rawBlock < 0) {
      state.SkipWithError("the raw echo failed");
      break;
    }
    raw += rawBlock;
    const double start = platform::Clock::monotonicNow();
    for (int i = 0; i < kBlock; ++i) {
      if (!setUpOnce(*client, request, entitled)) {
        state.SkipWithError("a set-up failed");
        break;
      }
    }
    roundTrips += platform::Clock::monotonicNow() - start;
    if (dbusCall) {
      const double block = dbusCall->run(kBlock, frameSize(request), answerSize);
      if (block < 0) {
        dbusMissing = "a D-Bus call failed";
        dbusCall = nullptr;
      } else {
        dbusTotal += block;
      }
    }
  }
  echo.stop();
  const double n = static_cast<double>(state.iterations()) * kBlock;
  if (n == 0 || raw <= 0) return;
  Summary summary{entitled ? "entitled to one service" : "no entitlement", roundTrips / n * 1e6, raw / n * 1e6,
                  dbusCall ? dbusTotal / n * 1e6 : 0};
  state.counters["request_bytes"] = static_cast<double>(frameSize(request));
  state.counters["answer_bytes"] = static_cast<double>(answerSize);
  state.counters["setup_us"] = summary.roundTripMicros;
  state.counters["raw_echo_us"] = summary.rawMicros;
  state.counters["ratio"] = roundTrips / raw;
  if (dbusCall && dbusTotal > 0) {
    state.counters["dbus_us"] = summary.dbusMicros;
    state.counters["dbus_ratio"] = roundTrips / dbusTotal;
  }
  summaries.push_back(summary);
}

void BM_SetUpRoundTripVsRawEcho(benchmark::State& state) { runSetUpBench(state, false); }
void BM_EntitledSetUpRoundTripVsRawEcho(benchmark::State& state) { runSetUpBench(state, true); }
BENCHMARK(BM_SetUpRoundTripVsRawEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EntitledSetUpRoundTripVsRawEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  dbusComparison = DBusCall::start(&dbusMissing);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (std::unique_ptr<Daemon>& daemon : daemons) daemon.reset();
  // The last run of each benchmark (Google Benchmark may run one more than once to size it).
  for (size_t i = 0; i < summaries.size(); ++i) {
    const Summary& s = summaries[i];
    if (i + 1 < summaries.size() && summaries[i + 1].name == s.name) continue;
    std::printf("set-up round trip (%s): %.1f us, raw echo %.1f us: %.2fx the raw echo (target at most %.1fx)",
                s.name.c_str(), s.roundTripMicros, s.rawMicros, s.roundTripMicros / s.rawMicros, kTargetRatio);
    if (s.dbusMicros > 0) {
      std::printf("; D-Bus call %.1f us: %.2fx a D-Bus call (target at most %.1fx)\n", s.dbusMicros,
                  s.roundTripMicros / s.dbusMicros, kTargetDBusRatio);
    } else {
      std::printf("; no D-Bus comparison (%s)\n", dbusMissing.c_str());
    }
  }
  dbusComparison.reset();
  return 0;
}
