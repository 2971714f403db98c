// A message from A's client to B's client through two started halvixd processes and a started
// hvx-pushd: A's client asks for a send of a 1 KiB payload to B's user, A's daemon stores it,
// seals it for B's one device and writes it to the server, which pushes it to B's daemon; B's
// daemon opens it, stores it and hands it to B's client (timed until that event; A's last update
// and B's acknowledgement follow outside the timing, as a client's would). Against the raw road
// of the same work: the raw OpenSSL sealing of the same bytes, one durable raw insert, a raw
// device connection writing A's frame (encoded beforehand) to the same server for a second raw
// device, which reads the push and acknowledges it, the raw opening and a second durable insert.
//
// Both devices have stored Vexlo ID accounts registered at a started hvx-directoryd; the push
// server's state is in /dev/shm, as the other send benchmarks keep it.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/messagepath/DeviceToDeviceBench.h"
#include "bench/support/BenchHalvixd.h"

#include "bench/support/BenchDisks.h"

#include "HVXAgent/core/ipc/CallKeys.h"
#include "bench/support/ProcessIdle.h"
#include "bench/support/ProtectedMessageBench.h"
#include "bench/support/PushFrameReplay.h"
#include "bench/support/RawOutgoingInsert.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/guid/StringGUID.h"
#include "platform/paths/RootDirectory.h"
#include "platform/push/PushFrameCodec.h"
#include "platform/push/PushFrames.h"
#include "platform/runtime/Clock.h"
#include "tests/e2e/ClientEntitlements.h"
#include "tests/e2e/StoredAccountDaemonRoot.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/PushTestClient.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::ValueDictionary;

constexpr const char* kDeviceToDeviceService = "com.vexlo.torvik";
constexpr const char* kDeviceToDeviceStatusChanged = "account:registrationStatusInfoChanged:";
constexpr const char* kDeviceToDeviceUpdate =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
constexpr const char* kDeviceToDeviceReceived =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
constexpr const char* kDeviceToDeviceAcknowledge =
    "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:priority:"
    "broadcastID:connectionType:";
constexpr int64_t kDeviceToDeviceRegistered = 5;
constexpr int64_t kDeviceToDevicePriority = 300;
constexpr double kDeviceToDeviceReplySeconds = 5;
constexpr double kDeviceToDeviceRegistrationSeconds = 60;
constexpr double kDeviceToDeviceSendSeconds = 20;
constexpr double kDeviceToDeviceBurstSeconds = 180;
constexpr size_t kDeviceToDeviceBurstMessages = 1000;
constexpr size_t kDeviceToDeviceLogLines = 20;
// A message's payload begins with "m-" and its send's GUID (36 characters), which tells it apart.
constexpr size_t kDeviceToDeviceMarkerBytes = 2 + 36;

// Reads a client's events until `done` accepts one or `seconds` pass; whether one was accepted.
template <typename Done>
bool deviceToDeviceUntilEvent(hvx::client::BlockingServiceConnection& client, double seconds, Done done) {
  const double deadline = platform::Clock::monotonicNow() + seconds;
  std::string error;
  for (double left = seconds; left > 0; left = deadline - platform::Clock::monotonicNow()) {
    std::optional<platform::IpcMessage> event = client.nextEvent(left, &error);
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

bool deviceToDeviceCall(hvx::client::BlockingServiceConnection& client, const std::string& selector,
                        Value::Array arguments) {
  ValueDictionary message{{hvx::kCallSelectorKey, Value(selector)}, {hvx::kCallArgumentsKey, Value(std::move(arguments))}};
  return client.send(platform::IpcMessage(std::move(message)));
}

// One device: its root with a stored account, its halvixd and a client that listens to the
// messaging service, taking its incoming messages and its sent messages' updates.
class BenchDevice {
 public:
  BenchDevice(const std::string& name, const std::string& parent)
      : uniqueID_("BENCH-" + name),
        login_(name + "@example.com"),
        scratch_(("hvx-messagepath-" + name).c_str(), parent.c_str()) {}
  ~BenchDevice() {
    client_.reset();
    if (daemon_ && daemon_->started()) {
      daemon_->deliver(SIGTERM);
      daemon_->waitForExit();
    }
  }
  BenchDevice(const BenchDevice&) = delete;
  BenchDevice& operator=(const BenchDevice&) = delete;

  const std::string& uniqueID() const { return uniqueID_; }
  const std::string& uri() const { return account_.selfHandle; }
  hvx::client::BlockingServiceConnection& client() { return *client_; }
  hvx::test::ChildProcess& daemon() { return *daemon_; }

  // Its account at the directory server and its root; false with `error` when not.
  bool prepare(const hvx::test::DirectoryServerProcess& directory, const hvx::test::PushServerProcess& pushes,
               std::string* error) {
    if (scratch_.path().empty()) return fail(error, "no scratch directory");
    root_ = scratch_.path() / "root";
    const std::optional<hvx::test::DirectoryServerProcess::Account> account =
        directory.addAccount(login_, "secret-bench-" + uniqueID_);
    if (!account) return fail(error, "hvx-directoryd refused the account of " + uniqueID_);
    account_ = *account;
    hvx::e2e::grantClientEntitlements(root_, {kDeviceToDeviceService}, {.urgentPriority = true});
    if (!hvx::e2e::prepareStoredAccountRoot(root_, directory, pushes,
                                            {kDeviceToDeviceService, uniqueID_, login_, {login_}}, account_)) {
      return fail(error, "the root of " + uniqueID_ + " could not be prepared");
    }
    return true;
  }

  // Its daemon, and its client set up and listening; false with `error` when not.
  bool start(std::string* error) {
    const std::string log = (root_ / "halvixd.log").string();
    daemon_ = std::make_unique<hvx::test::ChildProcess>(std::vector<std::string>{hvx::bench::benchHalvixd(), "--root", root_.string()},
                                                        hvx::test::ChildProcess::Options{.errorsTo = log.c_str()});
    if (!daemon_->started()) return fail(error, "halvixd of " + uniqueID_ + " did not start");
    platform::RootDirectory::setCurrent(root_);
    std::string reason;
    daemon_->waitUntil([&] {
      client_ = hvx::client::BlockingServiceConnection::connect(kHVXDaemonAuthGrantPortName, &reason);
      return client_ != nullptr;
    });
    if (!client_) return fail(error, "no connection to halvixd of " + uniqueID_ + ": " + reason);
    constexpr uint32_t capabilities = kHVXListenerCapConsumesLaunchOnDemandIncomingMessages |
                                      kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates;
    ValueDictionary setupInfo{{"services", Value(Value::Array{Value(kDeviceToDeviceService)})},
                              {"notificationServices", Value(Value::Array{Value(kDeviceToDeviceService)})},
                              {"capabilities", Value(uint64_t{capabilities})},
                              {"processName", Value("bench_messagepath")}};
    ValueDictionary request{{"setup-request", Value(true)},
                            {"portName", Value("bench.messagepath." + uniqueID_)},
                            {"setupInfo", Value(std::move(setupInfo))}};
    if (!client_->sendWithReply(platform::IpcMessage(std::move(request)), kDeviceToDeviceReplySeconds).message ||
        !deviceToDeviceCall(*client_, "setListenerServices:commands:capabilities:",
                            {Value(Value::Array{Value(kDeviceToDeviceService)}), Value(Value::Array{}),
                             Value(int64_t{capabilities})})) {
      return fail(error, "the client's set-up at " + uniqueID_ + " was not answered");
    }
    return true;
  }

  // Until its client hears its account registered; false with `error` when it did not.
  bool waitUntilRegistered(std::string* error) {
    const bool registered = deviceToDeviceUntilEvent(
        *client_, kDeviceToDeviceRegistrationSeconds, [&](const std::string& selector, const Value::Array& arguments) {
          return selector == kDeviceToDeviceStatusChanged && arguments.size() == 2 &&
                 arguments[0].as<std::string>() == uniqueID_ &&
                 arguments[1].get<int64_t>("Status") == kDeviceToDeviceRegistered;
        });
    return registered || fail(error, "the account of " + uniqueID_ + " did not register");
  }

  // Asks for a send of `payload` to `uri` under `identifier`; false when the request was not sent.
  bool send(const std::string& uri, const hvx::Data& payload, const std::string& identifier) {
    ValueDictionary parameters{{"accountUUID", Value(uniqueID_)},
                               {"destinations", Value(Value::Array{Value(uri)})},
                               {"identifier", Value(identifier)},
                               {"message", Value(ValueDictionary{{"payload", Value(payload)}})},
                               {"priority", Value(kDeviceToDevicePriority)}};
    return deviceToDeviceCall(*client_, "sendMessageWithSendParameters:", {Value(std::move(parameters))});
  }

  // Acknowledges a message event (its arguments), as a messaging client does.
  bool acknowledge(const Value::Array& arguments) {
    const Value& context = arguments.back();
    return deviceToDeviceCall(
        *client_, kDeviceToDeviceAcknowledge,
        {Value(context.get<std::string>(HVXMessageContextStorageGuidKey).value_or("")),
         Value(context.get<std::string>(HVXMessageContextOutgoingResponseIdentifierKey).value_or("")), Value(uniqueID_),
         Value(int64_t{0}), Value(int64_t{0}),
         Value(context.get<int64_t>(HVXMessageContextPriorityKey).value_or(kDeviceToDevicePriority)),
         Value(context.get<int64_t>(HVXMessageContextBroadcastIDKey).value_or(0)),
         Value(context.get<int64_t>(HVXMessageContextConnectionTypeKey).value_or(0))});
  }

  // Its daemon's last log lines, for a failure message.
  std::string logTail() const {
    std::ifstream in(root_ / "halvixd.log");
    std::deque<std::string> tail;
    for (std::string line; std::getline(in, line);) {
      tail.push_back(line);
      if (tail.size() > kDeviceToDeviceLogLines) tail.pop_front();
    }
    std::string text;
    for (const std::string& line : tail) text += "\n  " + line;
    return text;
  }

 private:
  static bool fail(std::string* error, const std::string& what) {
    *error = what;
    return false;
  }

  std::string uniqueID_;
  std::string login_;
  hvx::test::DirectoryServerProcess::Account account_;
  hvx::test::TemporaryDirectory scratch_;
  fs::path root_;
  std::unique_ptr<hvx::test::ChildProcess> daemon_;
  std::unique_ptr<hvx::client::BlockingServiceConnection> client_;
};

// Whether a message event's payload is `marker`'s message (its bytes begin with it).
bool deviceToDeviceCarries(const Value::Array& arguments, const std::string& marker) {
  if (arguments.size() < 7) return false;
  const Value* bytes = arguments[2].find("payload");
  const hvx::Data* data = bytes ? bytes->dataValue() : nullptr;
  return data && data->size() >= marker.size() && std::equal(marker.begin(), marker.end(), data->begin());
}

hvx::Data deviceToDevicePayload(const std::string& marker) {
  hvx::Data payload(1024, 0x4d);
  std::copy(marker.begin(), marker.end(), payload.begin());
  return payload;
}

// hvx-directoryd, hvx-pushd and both devices, registered, with A's first message to B delivered
// (so that A has B's keys cached).
class TwoDaemonWorld {
 public:
  // Both roots and the raw baselines' files under `parent`.
  explicit TwoDaemonWorld(const std::string& parent) : parent_(parent), a_("a", parent), b_("b", parent) {
    ready_ = start();
  }

  bool ready() const { return ready_; }
  const char* parent() const { return parent_.c_str(); }
  const std::string& error() const { return error_; }
  const hvx::test::PushServerProcess& pushes() const { return pushes_; }

  // One message from A to B: the seconds from the request until B's client has it, or none.
  // A's last update for it and B's acknowledgement come after.
  std::optional<double> sendOne() {
    const std::string identifier = StringGUID();
    const std::string marker = "m-" + identifier;
    const double start = platform::Clock::monotonicNow();
    if (!a_.send(b_.uri(), deviceToDevicePayload(marker), identifier)) return std::nullopt;
    std::optional<Value::Array> received;
    deviceToDeviceUntilEvent(b_.client(), kDeviceToDeviceSendSeconds,
                             [&](const std::string& selector, const Value::Array& arguments) {
                               if (selector != kDeviceToDeviceReceived || !deviceToDeviceCarries(arguments, marker)) {
                                 return false;
                               }
                               received = arguments;
                               return true;
                             });
    const double seconds = platform::Clock::monotonicNow() - start;
    if (!received || !b_.acknowledge(*received) || !waitForLastUpdates(std::set<std::string>{identifier})) {
      return std::nullopt;
    }
    return seconds;
  }

  // `count` messages from A to B, each asked for before any event is read, until B's client has
  // every one (each acknowledged as it comes) and A's client the last update of each; true when
  // all came and every send ended with code 0.
  bool sendBurst(size_t count) {
    std::set<std::string> identifiers;
    std::set<std::string> markers;
    for (size_t i = 0; i < count; ++i) {
      const std::string identifier = StringGUID();
      const std::string marker = "m-" + identifier;
      if (!a_.send(b_.uri(), deviceToDevicePayload(marker), identifier)) return false;
      identifiers.insert(identifier);
      markers.insert(marker);
    }
    // A's updates are read beside B's events: each daemon writes to its client as it goes.
    std::atomic<bool> updatesDone{false};
    std::thread updates([&] { updatesDone = waitForLastUpdates(identifiers, kDeviceToDeviceBurstSeconds); });
    deviceToDeviceUntilEvent(b_.client(), kDeviceToDeviceBurstSeconds,
                             [&](const std::string& selector, const Value::Array& arguments) {
                               if (selector != kDeviceToDeviceReceived || arguments.size() < 7) return false;
                               const Value* bytes = arguments[2].find("payload");
                               const hvx::Data* data = bytes ? bytes->dataValue() : nullptr;
                               if (!data || data->size() < kDeviceToDeviceMarkerBytes) return false;
                               const std::string marker(data->begin(), data->begin() + kDeviceToDeviceMarkerBytes);
                               if (markers.erase(marker) == 0) return false;
                               b_.acknowledge(arguments);
                               return markers.empty();
                             });
    updates.join();
    return markers.empty() && updatesDone;
  }

 private:
  // Until A's client has heard the last update of each of `identifiers`, each with code 0.
  bool waitForLastUpdates(std::set<std::string> identifiers, double seconds = kDeviceToDeviceSendSeconds) {
    bool failed = false;
    deviceToDeviceUntilEvent(a_.client(), seconds, [&](const std::string& selector, const Value::Array& arguments) {
      if (selector != kDeviceToDeviceUpdate || arguments.size() < 6 || !arguments[5].as<bool>().value_or(false)) {
        return false;
      }
      if (identifiers.erase(arguments[0].as<std::string>().value_or("")) == 0) return false;
      failed = failed || arguments[3].as<int64_t>().value_or(-1) != 0;
      return identifiers.empty();
    });
    return identifiers.empty() && !failed;
  }

  bool fail(const std::string& what) {
    error_ = what + "; A's last log lines:" + a_.logTail() + "\nB's last log lines:" + b_.logTail();
    return false;
  }

  bool start() {
    if (!directory_.start() || !pushes_.start()) return fail("hvx-directoryd or hvx-pushd did not start");
    std::string error;
    for (BenchDevice* device : {&a_, &b_}) {
      if (!device->prepare(directory_, pushes_, &error) || !device->start(&error)) return fail(error);
    }
    for (BenchDevice* device : {&a_, &b_}) {
      if (!device->waitUntilRegistered(&error)) return fail(error);
    }
    hvx::bench::waitUntilIdle(a_.daemon());
    hvx::bench::waitUntilIdle(b_.daemon());
    // The first message looks B up at the directory server; later ones find it cached.
    if (!sendOne()) return fail("the first message from A did not reach B with code 0");
    return true;
  }

  hvx::test::DirectoryServerProcess directory_{HVX_DIRECTORYD};
  hvx::test::PushServerProcess pushes_{HVX_PUSHD, {"--max-stored-per-token", "100000"}, "/dev/shm"};
  std::string parent_;
  BenchDevice a_;  // stopped before the servers
  BenchDevice b_;
  bool ready_ = false;
  std::string error_;
};

// One for each disk, made by the first benchmark that needs it.
std::unique_ptr<TwoDaemonWorld>& twoDaemonWorldSlot(const hvx::bench::BenchDisk& disk) {
  static std::map<std::string, std::unique_ptr<TwoDaemonWorld>> worlds;
  return worlds[disk.name];
}

TwoDaemonWorld& twoDaemonWorld(const hvx::bench::BenchDisk& disk) {
  std::unique_ptr<TwoDaemonWorld>& slot = twoDaemonWorldSlot(disk);
  if (!slot) slot = std::make_unique<TwoDaemonWorld>(disk.parent);
  return *slot;
}

// A's send frames with their targets' tokens changed to `token`.
std::vector<platform::PushSendFrame> retargeted(std::vector<platform::PushSendFrame> frames, const hvx::Data& token) {
  for (platform::PushSendFrame& frame : frames) {
    if (frame.body.find(platform::PushFrameKeys::kToken)) frame.body.set(platform::PushFrameKeys::kToken, Value(token));
    if (const Value* targets = frame.body.find(platform::PushFrameKeys::kTargets); targets && targets->arrayValue()) {
      Value::Array changed = *targets->arrayValue();
      for (Value& target : changed) {
        if (ValueDictionary* entry = target.mutableDictionary()) entry->set(platform::PushFrameKeys::kToken, Value(token));
      }
      frame.body.set(platform::PushFrameKeys::kTargets, Value(std::move(changed)));
    }
  }
  return frames;
}

// The raw road: two raw devices of hvx-pushd, the sender writing A's frames (encoded beforehand,
// retargeted at the receiver), the receiver reading the push and acknowledging it; the raw
// sealing, opening and a durable insert on each side around it.
class RawDeviceToDevice {
 public:
  explicit RawDeviceToDevice(const char* parent)
      : senderInsert_("hvx-messagepath-d2d-raw-a", parent), receiverInsert_("hvx-messagepath-d2d-raw-b", parent) {}

  bool prepare(const TwoDaemonWorld& world, const std::vector<platform::PushSendFrame>& frames,
               benchmark::IterationCount copies, std::string* error) {
    const uint16_t port = world.pushes().pushPort();
    if (frames.empty()) return fail(error, "no frames of A to copy");
    if (!sender_.connectAndHello(port) || !receiver_.connectAndHello(port)) return fail(error, "no raw devices");
    std::set<std::string> topics;
    for (const platform::PushSendFrame& frame : frames) topics.insert(frame.topic);
    if (!receiver_.publish(std::vector<std::string>(topics.begin(), topics.end())) || !receiver_.sync()) {
      return fail(error, "the raw receiver's topics were not published");
    }
    const std::vector<platform::PushSendFrame> copy = retargeted(frames, receiver_.token());
    uint64_t id = kFirstID;
    for (benchmark::IterationCount i = 0; i < copies; ++i) {
      hvx::Data batch;
      for (platform::PushSendFrame frame : copy) {
        frame.id = ++id;
        std::optional<hvx::Data> bytes = platform::encodePushFrame(platform::pushFrameDictionary(frame));
        if (!bytes) return fail(error, "a frame does not encode");
        batch.insert(batch.end(), bytes->begin(), bytes->end());
      }
      batches_.push_back(std::move(batch));
    }
    framesPerCopy_ = copy.size();
    sealed_ = hvx::bench::protected_message::rawSeal(bytes_);
    if (sealed_.empty() || !senderInsert_.ready() || !receiverInsert_.ready()) {
      return fail(error, "the raw sealing or inserts do not prepare");
    }
    return true;
  }

  // `count` messages' raw road as a pipeline: every message sealed, the sender's rows inserted in
  // one durable transaction, the frames written back to back (at most kWindow messages ahead of
  // the receiver), each push read and acknowledged as it comes, every message opened and the
  // receiver's rows inserted in one durable transaction, then the sender's last result read.
  // False when a step failed.
  bool sendPipelined(size_t count) {
    if (next_ + count > batches_.size()) return false;
    std::vector<std::string> guids;
    for (size_t i = 0; i < count; ++i) {
      const hvx::bench::protected_message::Bytes sealed = hvx::bench::protected_message::rawSeal(bytes_);
      benchmark::DoNotOptimize(sealed.data());
      if (sealed.empty()) return false;
      guids.push_back("raw-" + std::to_string(next_ + i));
    }
    if (!senderInsert_.insertGrouped(guids)) return false;
    size_t sent = 0;
    for (size_t delivered = 0; delivered < count; ++delivered) {
      for (; sent < count && sent - delivered < kWindow; ++sent) {
        if (!sender_.sendBytes(batches_[next_ + sent])) return false;
      }
      for (size_t f = 0; f < framesPerCopy_; ++f) {
        std::optional<platform::PushMessageFrame> push = receiver_.waitFor<platform::PushMessageFrame>();
        if (!push || !receiver_.ack(push->id)) return false;
      }
    }
    for (size_t i = 0; i < count; ++i) {
      hvx::bench::protected_message::Bytes opened;
      if (!hvx::bench::protected_message::rawOpen(sealed_, opened)) return false;
    }
    if (!receiverInsert_.insertGrouped(guids)) return false;
    next_ += count;
    const uint64_t lastID = kFirstID + next_ * framesPerCopy_;
    if (!sender_.waitFor<platform::PushResultFrame>([&](const platform::PushResultFrame& r) { return r.id == lastID; })) {
      return false;
    }
    sender_.clearQueue();
    return true;
  }

  // One message's raw road: the seconds until the receiver has opened and stored it, or none.
  std::optional<double> sendNext() {
    if (next_ >= batches_.size()) return std::nullopt;
    const double start = platform::Clock::monotonicNow();
    const hvx::bench::protected_message::Bytes sealed = hvx::bench::protected_message::rawSeal(bytes_);
    benchmark::DoNotOptimize(sealed.data());
    const std::string guid = "raw-" + std::to_string(next_);
    if (sealed.empty() || !senderInsert_.insert(guid) || !sender_.sendBytes(batches_[next_])) return std::nullopt;
    for (size_t f = 0; f < framesPerCopy_; ++f) {
      std::optional<platform::PushMessageFrame> push = receiver_.waitFor<platform::PushMessageFrame>();
      if (!push || !receiver_.ack(push->id)) return std::nullopt;
    }
    hvx::bench::protected_message::Bytes opened;
    // The bytes A's device sealed are opened as B's device opens a copy (the same size and form).
    if (!hvx::bench::protected_message::rawOpen(sealed_, opened) || !receiverInsert_.insert(guid)) return std::nullopt;
    const double seconds = platform::Clock::monotonicNow() - start;
    const uint64_t lastID = kFirstID + (++next_) * framesPerCopy_;
    if (!sender_.waitFor<platform::PushResultFrame>([&](const platform::PushResultFrame& r) { return r.id == lastID; })) {
      return std::nullopt;
    }
    sender_.clearQueue();
    return seconds;
  }

 private:
  static constexpr uint64_t kFirstID = 1000;
  static constexpr size_t kWindow = 100;  // messages written ahead of the receiver
  static bool fail(std::string* error, const char* what) {
    *error = what;
    return false;
  }
  hvx::test::PushTestClient sender_;
  hvx::test::PushTestClient receiver_;
  std::vector<hvx::Data> batches_;
  size_t framesPerCopy_ = 0;
  size_t next_ = 0;
  const hvx::bench::protected_message::Bytes bytes_ = hvx::bench::protected_message::Bytes(1024, 0x4d);
  hvx::bench::protected_message::Bytes sealed_;
  hvx::bench::RawOutgoingInsert senderInsert_;
  hvx::bench::RawOutgoingInsert receiverInsert_;
};

// A's frames of one message to B, as the server received them.
std::optional<std::vector<platform::PushSendFrame>> framesOfOneMessage(TwoDaemonWorld& world) {
  int64_t last = 0;
  hvx::bench::sendFramesSince(world.pushes(), 0, &last);
  if (!world.sendOne()) return std::nullopt;
  return hvx::bench::sendFramesSince(world.pushes(), last, &last);
}

void DeviceToDevice(benchmark::State& state, const hvx::bench::BenchDisk& disk) {
  TwoDaemonWorld& w = twoDaemonWorld(disk);
  if (!w.ready()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  for (auto _ : state) {
    const std::optional<double> seconds = w.sendOne();
    if (!seconds) {
      state.SkipWithError("a message did not reach B, or A's send did not end with code 0");
      return;
    }
    state.SetIterationTime(*seconds);
  }
}

void DeviceToDevice_Baseline(benchmark::State& state, const hvx::bench::BenchDisk& disk) {
  TwoDaemonWorld& w = twoDaemonWorld(disk);
  if (!w.ready()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  const std::optional<std::vector<platform::PushSendFrame>> frames = framesOfOneMessage(w);
  RawDeviceToDevice raw(w.parent());
  std::string error;
  if (!frames || !raw.prepare(w, *frames, state.max_iterations, &error)) {
    state.SkipWithError(frames ? error.c_str() : "the message to copy did not reach B");
    return;
  }
  state.counters["frames"] = static_cast<double>(frames->size());
  for (auto _ : state) {
    const std::optional<double> seconds = raw.sendNext();
    if (!seconds) {
      state.SkipWithError("a raw step failed");
      return;
    }
    state.SetIterationTime(*seconds);
  }
}

// 1,000 messages from A to B asked for at once, until B's client has each and A's client the
// last update of each: the messages a second, beside the raw road's run 1,000 times.
void DeviceToDeviceBurst(benchmark::State& state, const hvx::bench::BenchDisk& disk) {
  TwoDaemonWorld& w = twoDaemonWorld(disk);
  if (!w.ready()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!w.sendBurst(kDeviceToDeviceBurstMessages)) {
      state.SkipWithError("a message of the burst did not reach B, or its send did not end with code 0");
      return;
    }
  }
  state.counters["messages_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kDeviceToDeviceBurstMessages), benchmark::Counter::kIsRate);
}

void DeviceToDeviceBurst_Baseline(benchmark::State& state, const hvx::bench::BenchDisk& disk) {
  TwoDaemonWorld& w = twoDaemonWorld(disk);
  if (!w.ready()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  const std::optional<std::vector<platform::PushSendFrame>> frames = framesOfOneMessage(w);
  RawDeviceToDevice raw(w.parent());
  std::string error;
  if (!frames || !raw.prepare(w, *frames, state.max_iterations * kDeviceToDeviceBurstMessages, &error)) {
    state.SkipWithError(frames ? error.c_str() : "the message to copy did not reach B");
    return;
  }
  for (auto _ : state) {
    if (!raw.sendPipelined(kDeviceToDeviceBurstMessages)) {
      state.SkipWithError("a raw step failed");
      return;
    }
  }
  state.counters["messages_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kDeviceToDeviceBurstMessages), benchmark::Counter::kIsRate);
}

}  // namespace

void stopDeviceToDevicePrograms() {
  for (const hvx::bench::BenchDisk& disk : hvx::bench::benchDisks()) twoDaemonWorldSlot(disk).reset();
}

namespace {

// Disk-bound: each runs on each disk in repetitions interleaved with its baseline's
// (MessagePathMain.cpp). The single message is timed until B's client has it (manual time), its
// baseline alike.
const bool kDeviceToDeviceBenchmarksRegistered = [] {
  for (const hvx::bench::BenchDisk& disk : hvx::bench::benchDisks()) {
    const std::string on = std::string("/") + disk.name;
    benchmark::RegisterBenchmark(("DeviceToDevice_Baseline/1KiB" + on).c_str(), DeviceToDevice_Baseline, disk)
        ->UseManualTime()
        ->Repetitions(6);
    benchmark::RegisterBenchmark(("DeviceToDevice/1KiB" + on).c_str(), DeviceToDevice, disk)
        ->UseManualTime()
        ->Repetitions(6);
    benchmark::RegisterBenchmark(("DeviceToDeviceBurst_Baseline/1000x1KiB" + on).c_str(),
                                 DeviceToDeviceBurst_Baseline, disk)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(2);
    benchmark::RegisterBenchmark(("DeviceToDeviceBurst/1000x1KiB" + on).c_str(), DeviceToDeviceBurst, disk)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(2);
  }
  return true;
}();

}  // namespace
