// A client's send of a 1 KiB payload to a peer, from the sendMessageWithSendParameters: request
// until the client hears the message's last update (code 0): a started halvixd takes it
// through its send entry, the outgoing router, the message store (committed), the hand-off to
// the account, the peer's keys, the sealing for the peer's one device and the push connection,
// and the started hvx-pushd answers the frame. Against the raw pipeline of the same work: the
// raw OpenSSL sealing of the same bytes, one durable raw insert of the store's row with the
// store's pragmas, and a raw device connection to the same server writing that frame, encoded
// beforehand, and reading the server's result for it.
//
// The daemon runs on a temporary root holding a stored Vexlo ID account registered at a started
// hvx-directoryd, which also knows the peer: one device with a push token of hvx-pushd and a
// message-protection identity made here. The peer never connects, so the server keeps what it
// is sent (its state in /dev/shm, as the delivery benchmark keeps it, with room for every copy).

#include <benchmark/benchmark.h>
#include <signal.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/messagepath/ClientSendBench.h"
#include "bench/support/BenchHalvixd.h"

#include "bench/support/BenchDisks.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "bench/support/ProcessIdle.h"
#include "bench/support/ProtectedMessageBench.h"
#include "bench/support/PushFrameReplay.h"
#include "bench/support/RawOutgoingInsert.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/crypto/Cryptone.h"
#include "platform/crypto/Hex.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/guid/StringGUID.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Clock.h"
#include "tests/e2e/ClientEntitlements.h"
#include "tests/e2e/StoredAccountDaemonRoot.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::ValueDictionary;

constexpr const char* kService = "com.vexlo.torvik";
constexpr const char* kUniqueID = "BENCH-SENDER";
constexpr const char* kLogin = "sender@example.com";
constexpr const char* kPeer = "mailto:peer@example.com";
constexpr const char* kStatusChanged = "account:registrationStatusInfoChanged:";
constexpr const char* kUpdate =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
constexpr int64_t kRegistered = 5;
constexpr double kReplySeconds = 5;
constexpr double kRegistrationSeconds = 60;
constexpr double kSendSeconds = 20;
constexpr double kBurstSeconds = 120;
constexpr size_t kBurstMessages = 1000;
constexpr size_t kLogLines = 20;

// hvx-directoryd, hvx-pushd and a halvixd whose account is registered, with this process's client
// set up and listening to the messaging service.
class World {
 public:
  // The daemon's root and the raw baselines' files under `parent`.
  explicit World(const std::string& parent) : parent_(parent), scratch_("hvx-messagepath-send", parent.c_str()) {
    ready_ = start();
  }
  ~World() {
    client_.reset();
    if (daemon_ && daemon_->started()) {
      daemon_->deliver(SIGTERM);
      daemon_->waitForExit();
    }
  }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const hvx::test::PushServerProcess& pushes() const { return pushes_; }
  const char* parent() const { return parent_.c_str(); }

  // `count` sends of `payload` to the peer, each asked for before any answer is read, until the
  // last update of every one; true when each ended with code 0.
  bool sendBurst(const hvx::Data& payload, size_t count) {
    std::set<std::string> open;
    for (size_t i = 0; i < count; ++i) {
      const std::string identifier = StringGUID();
      if (!call("sendMessageWithSendParameters:", {Value(sendParameters(payload, identifier))})) return false;
      open.insert(identifier);
    }
    bool failed = false;
    untilEvent(kBurstSeconds, [&](const std::string& selector, const Value::Array& arguments) {
      if (selector != kUpdate || arguments.size() < 6 || !arguments[5].as<bool>().value_or(false)) return false;
      if (open.erase(arguments[0].as<std::string>().value_or("")) == 0) return false;
      failed = failed || arguments[3].as<int64_t>().value_or(-1) != 0;
      return open.empty();
    });
    return open.empty() && !failed;
  }

  // One send of `payload` to the peer, until its last update; true when that update has code 0.
  bool send(const hvx::Data& payload) {
    const std::string identifier = StringGUID();
    if (!call("sendMessageWithSendParameters:", {Value(sendParameters(payload, identifier))})) return false;
    bool answered = false;
    int64_t code = -1;
    untilEvent(kSendSeconds, [&](const std::string& selector, const Value::Array& arguments) {
      if (selector != kUpdate || arguments.size() < 6 || arguments[0].as<std::string>() != identifier) return false;
      if (!arguments[5].as<bool>().value_or(false)) return false;
      code = arguments[3].as<int64_t>().value_or(-1);
      answered = true;
      return true;
    });
    return answered && code == 0;
  }

 private:
  static ValueDictionary sendParameters(const hvx::Data& payload, const std::string& identifier) {
    return ValueDictionary{{"data", Value(payload)},
                           {"accountUUID", Value(kUniqueID)},
                           {"destinations", Value(Value::Array{Value(kPeer)})},
                           {"identifier", Value(identifier)},
                           {"priority", Value(int64_t{300})}};
  }

  // Keeps what failed, with the daemon's last log lines when it has written any.
  bool fail(const std::string& what) {
    error_ = what;
    std::ifstream in(root_ / "halvixd.log");
    std::deque<std::string> tail;
    for (std::string line; std::getline(in, line);) {
      tail.push_back(line);
      if (tail.size() > kLogLines) tail.pop_front();
    }
    if (!tail.empty()) error_ += "; halvixd's last log lines:";
    for (const std::string& line : tail) error_ += "\n  " + line;
    return false;
  }

  bool start() {
    if (scratch_.path().empty()) return fail("no scratch directory");
    root_ = scratch_.path() / "root";
    if (!directory_.start() || !pushes_.start()) return fail("hvx-directoryd or hvx-pushd did not start");
    const std::optional<hvx::test::DirectoryServerProcess::Account> account =
        directory_.addAccount(kLogin, "secret-bench-canary");
    if (!account) return fail("hvx-directoryd refused the account");
    hvx::e2e::grantClientEntitlements(root_, {kService}, {.urgentPriority = true});
    if (!hvx::e2e::prepareStoredAccountRoot(root_, directory_, pushes_, {kService, kUniqueID, kLogin, {kLogin}},
                                            *account)) {
      return fail("the daemon root could not be prepared");
    }
    if (!addPeer()) return fail("the peer could not be registered");

    const std::string log = (root_ / "halvixd.log").string();
    daemon_ = std::make_unique<hvx::test::ChildProcess>(std::vector<std::string>{hvx::bench::benchHalvixd(), "--root", root_.string()},
                                                        hvx::test::ChildProcess::Options{.errorsTo = log.c_str()});
    if (!daemon_->started()) return fail("halvixd did not start");
    platform::RootDirectory::setCurrent(root_);
    std::string error;
    daemon_->waitUntil([&] {
      client_ = hvx::client::BlockingServiceConnection::connect(kHVXDaemonAuthGrantPortName, &error);
      return client_ != nullptr;
    });
    if (!client_) return fail("no connection to halvixd: " + error);
    if (!setUp()) return fail("the client's set-up was not answered");
    const bool registered = untilEvent(kRegistrationSeconds, [](const std::string& selector, const Value::Array& arguments) {
      return selector == kStatusChanged && arguments.size() == 2 && arguments[0].as<std::string>() == kUniqueID &&
             arguments[1].get<int64_t>("Status") == kRegistered;
    });
    if (!registered) return fail("the account did not register");
    hvx::bench::waitUntilIdle(*daemon_);
    // The first send looks the peer up at the directory server; later ones find it cached.
    if (!send(hvx::Data(1024, 1))) return fail("the first send did not end with code 0");
    return true;
  }

  // A peer device on both servers: a token of hvx-pushd, registered at the directory server for
  // the peer's URI with a public message-protection identity.
  bool addPeer() {
    std::optional<hvx::Data> token = pushes_.registerToken();
    if (!token) return false;
    std::vector<uint8_t> publicData;
    CRNPIAppendSerialization(
        CRNPublicIdentityCopyFromPrivate(CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr), nullptr),
        publicData, nullptr);
    const ValueDictionary clientData{
        {std::string(HVXIdentityClientInfoNameString()), Value(hvx::Data(publicData))},
        {std::string(HVXRegistrationPropertyPublicMessageIdentityVersion), Value(int64_t{2})}};
    return directory_
        .addDevice({{"push-token", Value(hvx::crypto::hexString(*token))},
                    {"user-id", Value(std::string("D:") + kPeer)},
                    {"service", Value(kService)},
                    {"uris", Value(Value::Array{Value(kPeer)})},
                    {"client-data", Value(clientData)}})
        .has_value();
  }

  // Set up for the service and listening to it as a client that takes its messages' updates.
  bool setUp() {
    ValueDictionary setupInfo{{"services", Value(Value::Array{Value(kService)})},
                              {"processName", Value("bench_messagepath")}};
    ValueDictionary request{{"setup-request", Value(true)},
                            {"portName", Value("bench.messagepath")},
                            {"setupInfo", Value(std::move(setupInfo))}};
    if (!client_->sendWithReply(platform::IpcMessage(std::move(request)), kReplySeconds).message) return false;
    return call("setListenerServices:commands:capabilities:",
                {Value(Value::Array{Value(kService)}), Value(Value::Array{}),
                 Value(int64_t{kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates})});
  }

  bool call(const std::string& selector, Value::Array arguments) {
    ValueDictionary message{{hvx::kCallSelectorKey, Value(selector)}, {hvx::kCallArgumentsKey, Value(std::move(arguments))}};
    return client_->send(platform::IpcMessage(std::move(message)));
  }

  // Reads the client's events until `done` accepts one or `seconds` pass; whether one was accepted.
  template <typename Done>
  bool untilEvent(double seconds, Done done) {
    const double deadline = platform::Clock::monotonicNow() + seconds;
    std::string error;
    for (double left = seconds; left > 0; left = deadline - platform::Clock::monotonicNow()) {
      std::optional<platform::IpcMessage> event = client_->nextEvent(left, &error);
      if (!event) {
        if (!error.empty()) return false;
        continue;
      }
      const Value body(event->body());
      if (done(body.get<std::string>(hvx::kCallSelectorKey).value_or(""),
               body.get<Value::Array>(hvx::kCallArgumentsKey).value_or(Value::Array()))) {
        return true;
      }
    }
    return false;
  }

  std::string parent_;
  hvx::test::TemporaryDirectory scratch_;
  fs::path root_;
  hvx::test::DirectoryServerProcess directory_{HVX_DIRECTORYD};
  hvx::test::PushServerProcess pushes_{HVX_PUSHD, {"--max-stored-per-token", "100000"}, "/dev/shm"};
  std::unique_ptr<hvx::test::ChildProcess> daemon_;
  std::unique_ptr<hvx::client::BlockingServiceConnection> client_;
  bool ready_ = false;
  std::string error_;
};

// One for each disk, made by the first benchmark that needs it, kept for the later ones, stopped
// by main.
std::unique_ptr<World>& worldSlot(const hvx::bench::BenchDisk& disk) {
  static std::map<std::string, std::unique_ptr<World>> worlds;
  return worlds[disk.name];
}

World& world(const hvx::bench::BenchDisk& disk) {
  std::unique_ptr<World>& slot = worldSlot(disk);
  if (!slot) slot = std::make_unique<World>(disk.parent);
  return *slot;
}

hvx::Data payload() { return hvx::Data(1024, 0x4d); }

void ClientSend(benchmark::State& state, const hvx::bench::BenchDisk& disk) {
  World& w = world(disk);
  if (!w.ready()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!w.send(payload())) {
      state.SkipWithError("a send did not end with code 0");
      return;
    }
  }
}

void ClientSend_Baseline(benchmark::State& state, const hvx::bench::BenchDisk& disk) {
  World& w = world(disk);
  if (!w.ready()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  // The frames of one send, as the server received them from the daemon.
  int64_t last = 0;
  hvx::bench::sendFramesSince(w.pushes(), 0, &last);
  if (!w.send(payload())) {
    state.SkipWithError("the send to copy did not end with code 0");
    return;
  }
  const std::vector<platform::PushSendFrame> frames = hvx::bench::sendFramesSince(w.pushes(), last, &last);
  hvx::bench::RawPushReplay raw;
  std::string error;
  if (!raw.prepare(w.pushes().pushPort(), frames, state.max_iterations, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  hvx::bench::RawOutgoingInsert insert("hvx-messagepath-send-raw", w.parent());
  if (!insert.ready()) {
    state.SkipWithError("the raw insert does not prepare");
    return;
  }
  state.counters["frames"] = static_cast<double>(frames.size());
  const hvx::bench::protected_message::Bytes bytes(1024, 0x4d);
  int64_t n = 0;
  for (auto _ : state) {
    const hvx::bench::protected_message::Bytes sealed = hvx::bench::protected_message::rawSeal(bytes);
    benchmark::DoNotOptimize(sealed.data());
    if (sealed.empty() || !insert.insert("raw-" + std::to_string(++n))) {
      state.SkipWithError("a raw sealing or insert step failed");
      return;
    }
    if (!raw.sendNext()) {
      state.SkipWithError("the server did not answer the raw frame");
      return;
    }
  }
}

// 1,000 sends asked for at once, until the last update of each: the messages a second beside
// the raw pipeline's for 1,000 messages as a pipeline: every message sealed, the rows inserted in
// one durable transaction, the frames written back to back (at most 100 messages ahead of the
// server's results) until the result of the last.
void ClientSendBurst(benchmark::State& state, const hvx::bench::BenchDisk& disk) {
  World& w = world(disk);
  if (!w.ready()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!w.sendBurst(payload(), kBurstMessages)) {
      state.SkipWithError("a send of the burst did not end with code 0");
      return;
    }
  }
  state.counters["messages_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBurstMessages), benchmark::Counter::kIsRate);
}

void ClientSendBurst_Baseline(benchmark::State& state, const hvx::bench::BenchDisk& disk) {
  World& w = world(disk);
  if (!w.ready()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  int64_t last = 0;
  hvx::bench::sendFramesSince(w.pushes(), 0, &last);
  if (!w.send(payload())) {
    state.SkipWithError("the send to copy did not end with code 0");
    return;
  }
  const std::vector<platform::PushSendFrame> frames = hvx::bench::sendFramesSince(w.pushes(), last, &last);
  hvx::bench::RawPushReplay raw;
  std::string error;
  if (!raw.prepare(w.pushes().pushPort(), frames, state.max_iterations * kBurstMessages, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  hvx::bench::RawOutgoingInsert insert("hvx-messagepath-burst-raw", w.parent());
  if (!insert.ready()) {
    state.SkipWithError("the raw insert does not prepare");
    return;
  }
  const hvx::bench::protected_message::Bytes bytes(1024, 0x4d);
  int64_t n = 0;
  for (auto _ : state) {
    std::vector<std::string> guids;
    for (size_t i = 0; i < kBurstMessages; ++i) {
      const hvx::bench::protected_message::Bytes sealed = hvx::bench::protected_message::rawSeal(bytes);
      benchmark::DoNotOptimize(sealed.data());
      if (sealed.empty()) {
        state.SkipWithError("a raw sealing failed");
        return;
      }
      guids.push_back("raw-" + std::to_string(++n));
    }
    if (!insert.insertGrouped(guids) || !raw.sendPipelined(kBurstMessages)) {
      state.SkipWithError("a raw step failed");
      return;
    }
  }
  state.counters["messages_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBurstMessages), benchmark::Counter::kIsRate);
}

}  // namespace

void stopClientSendPrograms() {
  for (const hvx::bench::BenchDisk& disk : hvx::bench::benchDisks()) worldSlot(disk).reset();
}

namespace {

// Disk-bound: each runs on each disk in repetitions interleaved with its baseline's
// (MessagePathMain.cpp).
const bool kClientSendBenchmarksRegistered = [] {
  for (const hvx::bench::BenchDisk& disk : hvx::bench::benchDisks()) {
    const std::string on = std::string("/") + disk.name;
    benchmark::RegisterBenchmark(("ClientSend_Baseline/1KiB" + on).c_str(), ClientSend_Baseline, disk)
        ->UseRealTime()
        ->Repetitions(6);
    benchmark::RegisterBenchmark(("ClientSend/1KiB" + on).c_str(), ClientSend, disk)->UseRealTime()->Repetitions(6);
    benchmark::RegisterBenchmark(("ClientSendBurst_Baseline/1000x1KiB" + on).c_str(), ClientSendBurst_Baseline, disk)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(2);
    benchmark::RegisterBenchmark(("ClientSendBurst/1000x1KiB" + on).c_str(), ClientSendBurst, disk)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(2);
  }
  return true;
}();

}  // namespace
