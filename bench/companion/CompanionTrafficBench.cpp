// Two companion connections back to back over socketpair(AF_UNIX): messages per second (a batch
// of 64, each acknowledged by the receiving side) and one message's time to its acknowledgement,
// at 100 B, 4 KB and 16 KB (fragmented at 8000), in an unencrypted OTR envelope (the paired
// device) and in a public-key envelope (a nearby device), on one topic and on 50; and a 4 MiB
// file in MB/s. Each against the same bytes written and read as raw frames on a socket pair (in
// the public-key envelope sealed and opened as the connections do; the file read from disk, framed
// in 4000-byte pieces as the connections frame it, and written to a synced file, as the receiver
// keeps it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferMessage.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/messaging/QJCoding.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/tunnel/fakes/QuietUTunController.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/InlineEncryptionController.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using CompanionBenchConnection = hvx::tunneldelivery::HVXUTunConnection;
constexpr int kCompanionBenchBatch = 64;
// The limit for each `runUntil` here. Running into it does not stop a benchmark at once; the
// message and file benchmarks compare `completed` with `expected` after their loop and report an
// error then.
constexpr double kCompanionBenchWait = 60;
// Passed only for a nearby pair; the paired device is created with no Bluetooth UUID at all.
constexpr const char* kCompanionBenchNearbyUUID = "B1B2B3B4-0000-0000-0000-00000000BE0C";
// The values travel as the second benchmark argument, hence the `int64_t` base, and so show up as
// 0 or 1 in the benchmark names.
enum CompanionBenchEnvelope : int64_t { kCompanionBenchOTREnvelope = 0, kCompanionBenchPublicKeyEnvelope = 1 };

// Each open gets one end of a socket pair; the second open of a stream name gets the other end.
class CompanionBenchSockets final : public hvx::tunnel::testing::QuietUTunController {
 public:
  // The flags are fixed for the object's life and reported with every completed open, so both
  // connections of a pair are told the same.
  explicit CompanionBenchSockets(uint64_t flags) : flags_(flags) {}
  // Closes only the ends that no second open came for; an end already handed out belongs to the
  // connection that got it.
  ~CompanionBenchSockets() override {
    for (const auto& [name, fd] : waiting_) ::close(fd);
  }
  void reloadSettings() override {}
  void cleanupSocketsForClient(const std::string&) override {}
  void stopGlobalLink(const std::string&) override {}
  void startGlobalLinkForDefaultPairedDevice() override {}
  void openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options, platform::Queue queue,
                                                   OpenSocketCompletion completion) override {
    // A missing or non-string name becomes the empty string, so two opens without a name are
    // paired with each other.
    const hvx::Value* nameValue = options.find(HVXOpenSocketOptionStreamNameKey);
    const std::string name = nameValue && nameValue->stringValue() ? *nameValue->stringValue() : std::string();
    // Stays -1 if no pair can be made, and the completion is then called with that value.
    int socket = -1;
    {
      // Lookup, removal and insertion are under one lock; otherwise two opens of the same name at
      // once could each make a pair and never meet.
      std::lock_guard lock(mutex_);
      // If the first open of a name makes descriptors 7 and 8, it gets 7 and 8 is parked. The
      // second open gets 8 and removes the entry, so a third open starts a new pair instead of
      // sharing a used end.
      if (auto found = waiting_.find(name); found != waiting_.end()) {
        socket = found->second;
        waiting_.erase(found);
      } else {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
          // Both connections are driven from one engine, so a write to a full socket must return
          // instead of waiting for the other side to read.
          for (int fd : fds) ::fcntl(fd, F_SETFL, O_NONBLOCK);
          socket = fds[0];
          waiting_[name] = fds[1];
        }
      }
    }
    const uint64_t flags = flags_;
    // Posted after the lock is released, with the flags and socket copied, so the closure does not
    // depend on this object.
    queue.async([completion = std::move(completion), flags, socket]() mutable {
      completion(std::string("2"), flags, UUIDBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 1, socket,
                 std::nullopt);
    });
  }
  void closeSocketWithOptions(const hvx::ValueDictionary&) override {}
  void suspendSocketWithOptions(const hvx::ValueDictionary&) override {}
  void resumeSocketWithOptions(const hvx::ValueDictionary&) override {}

 private:
  const uint64_t flags_;
  std::mutex mutex_;
  // Stream name to the end still waiting for its second open; entries here are owned by this
  // object.
  std::map<std::string, int> waiting_;
};

// OTR is reported off, which gives the paired-device runs their unencrypted envelope, and the
// traffic class matches the one the service allows.
class CompanionBenchDeliveryController final : public hvx::test::FakeUTunDeliveryController {
 public:
  std::optional<std::set<std::string>> allowedTrafficClasses() const override { return std::set<std::string>{"all"}; }
  bool enableOTR() const override { return false; }
};

// One service for every topic, allowed on every link.
class CompanionBenchServices final : public ::HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  CompanionBenchServices() {
    hvx::ValueDictionary properties{{std::string(HVXServicePropertyIdentifier), hvx::Value("bench")},
                                    {std::string(HVXServicePropertyPushTopic), hvx::Value("bench")},
                                    {std::string(HVXServicePropertyDataProtectionClass), hvx::Value("C")}};
    properties.set(std::string(HVXServicePropertyAllowedTrafficClasses), hvx::Value(hvx::Value::Array{hvx::Value("all")}));
    service_ = hvx::core::HVXDService::initWithServiceDictionary(properties);
  }
  ServicePointer serviceWithIdentifier(std::optional<std::string_view>) const override { return nullptr; }
  ServicePointer serviceWithName(std::optional<std::string_view>) const override { return nullptr; }
  // The only lookup that finds the service. It ignores the topic, so names like
  // "com.bench.topic.7" resolve although the service itself was registered with "bench".
  ServicePointer serviceWithPushTopic(std::optional<std::string_view>) const override { return service_; }
  std::vector<ServicePointer> allServices() const override { return {}; }
  std::vector<std::string> allServicesStrings() const override { return {}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return {}; }

 private:
  ServicePointer service_;
};

// The public-key envelope's sealing as a copy behind a 7-byte prefix.
class CompanionBenchEncryption final : public hvx::tunneldelivery::testing::InlineEncryptionController {
 public:
  // Never fails and leaves the type and error outputs untouched. The sealing costs one allocation
  // and one copy, so the public-key runs measure the connection's handling and not a cipher.
  std::optional<hvx::Data> encryptMessageDataToTokenTypeDeviceIDPriorityError(const hvx::Data& data,
                                                                              const std::optional<hvx::Data>&, int64_t*,
                                                                              const std::optional<std::string>&,
                                                                              int64_t, int64_t*) override {
    return seal(data);
  }
  std::optional<hvx::Data> decryptMessageDataFromTokenTypeDeviceIDPriorityError(const hvx::Data& data,
                                                                                const std::optional<hvx::Data>&,
                                                                                int64_t,
                                                                                const std::optional<std::string>&,
                                                                                int64_t, int64_t* error) override {
    // Guards the subtraction below: fewer than 7 bytes is reported as an error. Exactly 7 bytes
    // opens to empty data, and 107 bytes to the last 100.
    if (data.size() < 7) {
      *error = 9;
      return std::nullopt;
    }
    return hvx::Data(data.begin() + 7, data.end());
  }
  // Static, so that the raw baseline can seal the same way without an installed controller.
  static hvx::Data seal(const hvx::Data& data) {
    static constexpr uint8_t kPrefix[7] = {'s', 'e', 'a', 'l', 'e', 'd', ':'};
    hvx::Data out(sizeof kPrefix + data.size());
    std::copy(std::begin(kPrefix), std::end(kPrefix), out.begin());
    std::copy(data.begin(), data.end(), out.begin() + sizeof kPrefix);
    return out;
  }
};

// The receiving side's daemon: acknowledges every message it is handed, at once.
class CompanionBenchDelegate final : public HVXUTunConnectionDelegate {
 public:
  void connectionConnectivityChanged(const std::shared_ptr<::HVXUTunConnection>&) override {}
  void connectionProtobufReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<::HVXUTunConnection>&, const HVXProtobuf&, const std::string&, int64_t,
      const std::optional<std::string>&, uint32_t, bool, bool, const std::optional<std::string>&,
      const std::optional<std::string>&, bool) override {}
  void connectionDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<::HVXUTunConnection>& connection, const hvx::Data&, const std::string&, int64_t,
      const std::optional<std::string>&, uint32_t messageID, bool, bool, const std::optional<std::string>&,
      const std::optional<std::string>&, bool) override {
    // The acknowledgement leaves through the connection that received the message, so it travels
    // back over the socket and completes the message at the sender.
    connection->sendAckForMessageWithSequenceNumber(messageID);
  }
  void connectionMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<::HVXUTunConnection>& connection, const hvx::Data& data, const std::string&, int64_t,
      const std::optional<std::string>&, uint32_t messageID, bool, bool, const std::optional<std::string>&,
      const std::optional<std::string>&, bool) override {
    // A file: the daemon's pipeline would take it; here it is removed.
    if (auto dictionary = QJDecodeDictionary(data)) {
      // Each delivered file is about 4 MiB, so removing it keeps a long run from filling the disk.
      // Data without a dictionary or a path is simply acknowledged.
      if (auto path = hvx::Value(*dictionary).get<std::string>(HVXMessageResourceTransferURLKey)) ::unlink(path->c_str());
    }
    connection->sendAckForMessageWithSequenceNumber(messageID);
  }
  void connectionReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifier(
      const std::shared_ptr<::HVXUTunConnection>&, const std::string&, const std::optional<std::string>&, uint32_t,
      const std::optional<std::string>&) override {}
  void connectionHasSpaceForMessagesDataProtectionClass(const std::shared_ptr<::HVXUTunConnection>&, uint32_t,
                                                        const std::vector<int64_t>&) override {}
  void connectionIsEmpty(const std::shared_ptr<::HVXUTunConnection>&) override {}
  void connectionIsEmptyOfCloudMessages(const std::shared_ptr<::HVXUTunConnection>&) override {}
};

// Two connections of one peer back to back, greeted, with what a running daemon gives them.
class CompanionBenchPair {
 public:
  // The fakes are installed before the connections are made. The constructor returns after both
  // sides have greeted or the wait has run out, so the handshake is not timed.
  CompanionBenchPair(bool nearby, uint64_t flags) {
    hvx::Instances::installForTesting<::HVXUTunController>(std::make_shared<CompanionBenchSockets>(flags));
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(std::make_shared<CompanionBenchDeliveryController>());
    hvx::Instances::installForTesting<::HVXDServiceController>(std::make_shared<CompanionBenchServices>());
    hvx::Instances::installForTesting<::HVXEncryptionController>(std::make_shared<CompanionBenchEncryption>());
    // Both sides are made with the same identifier, priority and device. `CompanionBenchSockets`
    // joins them only if they ask for the same stream name, so one side must not be changed alone.
    for (auto* slot : {&sender, &receiver}) {
      *slot = CompanionBenchConnection::
          initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
              "bench-Default", 200,
              nearby ? std::optional<std::string>(kCompanionBenchNearbyUUID) : std::nullopt,
              nearby ? std::string("bench-nearby") : std::string(HVXDeviceDefaultPairedDeviceUniqueID),
              std::make_shared<HVXUTunPeerServiceMap>(), std::make_shared<HVXUTunPeerServiceMap>(), false);
    }
    // Delegates are set before either side is enabled, so no message can arrive at a side that has
    // nobody to acknowledge it.
    onQueue([&] {
      sender->setDelegate(delegate);
      receiver->setDelegate(delegate);
      sender->setEnabled(true);
      receiver->setEnabled(true);
    });
    // Both sides must have finished: a pair with one side still waiting would put part of the
    // handshake into the first iteration. The state is read on the queue the connections work on.
    engine.runUntil(
        [&] {
          bool greeted = false;
          onQueue([&] { greeted = !sender->needsHandshake() && !receiver->needsHandshake(); });
          return greeted;
        },
        kCompanionBenchWait);
  }
  // Both sides are disabled and released, and the queued work is run, before the instances are
  // reset, so that late blocks still find the fakes.
  ~CompanionBenchPair() {
    onQueue([&] {
      sender->setEnabled(false);
      receiver->setEnabled(false);
    });
    sender.reset();
    receiver.reset();
    engine.runReady();
    hvx::Instances::resetForTesting();
  }
  // Blocks capture the caller's locals by reference, which relies on them having run when
  // `runReady` returns.
  void onQueue(const std::function<void()>& block) {
    queue().async(block);
    engine.runReady();
  }
  platform::Queue queue() const {
    return HVXDaemonPriorityQueueController::sharedInstance()->queueForPriority(200);
  }
  std::shared_ptr<HVXLocalDeliveryMessage> message(uint32_t id, const std::string& topic) {
    auto m = std::make_shared<HVXLocalDeliveryMessage>();
    m->setTopic(topic);
    m->setCommand(242);
    // The id comes from the caller, which has to use a new one for each message; the benchmarks
    // count up from 1.
    m->setMessageID(id);
    m->setPriority(200);
    // Counts each completion, whatever its code. The block holds a raw `this`, so the pair must
    // outlive its messages; the destructor releases the connections before the counter goes away.
    m->setCompletionBlock([this](int64_t, const std::optional<std::string>&) { ++completed; });
    return m;
  }

  // The engine is declared first and so destroyed last, after the connections and the delegate
  // that work through it.
  platform::TestEngine engine;
  std::shared_ptr<CompanionBenchDelegate> delegate = std::make_shared<CompanionBenchDelegate>();
  std::shared_ptr<CompanionBenchConnection> sender;
  std::shared_ptr<CompanionBenchConnection> receiver;
  // Runs on over all iterations and is never reset, so the benchmarks compare it with a total that
  // grows the same way.
  int64_t completed = 0;
};

// A count of 1 gives just "com.bench.topic.0". The count must be at least 1, because the callers
// take a remainder by the list's size.
std::vector<std::string> companionBenchTopics(int64_t count) {
  std::vector<std::string> topics;
  for (int64_t i = 0; i < count; ++i) topics.push_back("com.bench.topic." + std::to_string(i));
  return topics;
}

const uint64_t kCompanionBenchFlags = hvx::tunneldelivery::kHVXUTunConnectionFlagDynamicServices |
                                      hvx::tunneldelivery::kHVXUTunConnectionFlagDynamicServicesOptimization |
                                      hvx::tunneldelivery::kHVXUTunConnectionFlagResumeResourceTransfers;

// Arguments: payload size, envelope, topics.
void BM_CompanionMessages(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  CompanionBenchPair pair(state.range(1) == kCompanionBenchPublicKeyEnvelope, kCompanionBenchFlags);
  const auto topics = companionBenchTopics(state.range(2));
  // One payload is filled before the loop and reused, but the messages themselves are built inside
  // the timed part.
  const hvx::Data payload(size, 0x5a);
  uint32_t next = 1;
  int64_t expected = 0;
  for (auto _ : state) {
    pair.onQueue([&] {
      for (int i = 0; i < kCompanionBenchBatch; ++i) {
        // The topics are used in turn. With 50 of them, ids 1 to 64 take topics 1 to 49, then 0,
        // then 1 to 14, so 14 topics carry two messages of the first batch; with one topic the
        // index is always 0.
        auto m = pair.message(next, topics[next % topics.size()]);
        m->setPayload(payload);
        ++next;
        pair.sender->sendMessage(m);
      }
    });
    expected += kCompanionBenchBatch;
    // The iteration ends when the whole batch has completed, so batches never overlap and the time
    // includes the way back of the acknowledgements.
    pair.engine.runUntil([&] { return pair.completed >= expected; }, kCompanionBenchWait);
  }
  // Comparing for equality catches both a message that never completed and one that completed
  // twice.
  if (pair.completed != expected) state.SkipWithError("messages were not acknowledged");
  state.SetItemsProcessed(state.iterations() * kCompanionBenchBatch);
}

// One message at a time: each iteration is one message's time to its acknowledgement.
void BM_CompanionAckLatency(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  CompanionBenchPair pair(state.range(1) == kCompanionBenchPublicKeyEnvelope, kCompanionBenchFlags);
  const auto topics = companionBenchTopics(state.range(2));
  const hvx::Data payload(size, 0x5a);
  uint32_t next = 1;
  int64_t expected = 0;
  for (auto _ : state) {
    // Only one message is under way at a time, so its time contains no waiting behind others.
    pair.onQueue([&] {
      auto m = pair.message(next, topics[next % topics.size()]);
      m->setPayload(payload);
      ++next;
      pair.sender->sendMessage(m);
    });
    ++expected;
    pair.engine.runUntil([&] { return pair.completed >= expected; }, kCompanionBenchWait);
  }
  if (pair.completed != expected) state.SkipWithError("messages were not acknowledged");
}

// The message and the acknowledgement the connections send, before their envelope.
std::pair<hvx::Data, hvx::Data> companionBenchPayloads(size_t size) {
  // The same 0x5a fill and length as the payload the connections send, so the baseline moves a
  // message of the same content.
  HVXSocketPairDataMessage data(1, 1, false, false, false, std::nullopt, std::nullopt, hvx::Data(size, 0x5a),
                                std::nullopt);
  HVXSocketPairAckMessage ack(1);
  return {data.underlyingData(), ack.underlyingData()};
}

// The frames the connections write in the OTR envelope.
std::pair<hvx::Data, hvx::Data> companionBenchOTRFrames(const std::pair<hvx::Data, hvx::Data>& payloads) {
  // The payload goes in as it is, without sealing. These frames serve the paired-device envelope
  // only; the public-key runs build theirs in `companionBenchRawSealed`.
  return {HVXSocketPairOTRMessage(1, false, false, 0, 1, 200, 1, payloads.first).underlyingData(),
          HVXSocketPairOTRMessage(1, false, false, 0, 0, 200, 1, payloads.second).underlyingData()};
}

// Writes `frame` on one end and reads it whole on the other, 8000 bytes at most per write.
void companionBenchRawTransfer(int from, int to, const hvx::Data& frame, std::vector<uint8_t>& buffer) {
  size_t written = 0;
  size_t read = 0;
  // Sending and receiving alternate on one thread, because a large frame need not fit the socket
  // buffer before something is read. A frame of 16500 bytes goes out as at most 8000, 8000 and
  // 500. Only bytes are counted, so the socket must hold nothing from an earlier transfer; an
  // empty frame returns at once.
  while (read < frame.size()) {
    if (written < frame.size()) {
      const ssize_t n = ::send(from, frame.data() + written, std::min<size_t>(frame.size() - written, 8000),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      // A full socket gives -1 and leaves the count alone, so the same bytes are tried again on
      // the next pass.
      if (n > 0) written += static_cast<size_t>(n);
    }
    // Each read overwrites the buffer from its start; the content is dropped and only the length
    // matters.
    const ssize_t r = ::recv(to, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (r > 0) read += static_cast<size_t>(r);
  }
}

// One payload in the public-key envelope as the connections move it: sealed by the sending side
// (the same sealing), framed, written, read whole and opened by the receiving side.
void companionBenchRawSealed(int from, int to, const hvx::Data& payload, std::vector<uint8_t>& buffer) {
  const hvx::Data frame = HVXSocketPairEncryptedMessage(CompanionBenchEncryption::seal(payload)).underlyingData();
  companionBenchRawTransfer(from, to, frame, buffer);
  int64_t error = 0;
  // Opens the sealed bytes from `frame`, since `buffer` holds no more than the last read. They are
  // the frame's tail: for a 100-byte payload the last 107 bytes, 7 of them the prefix.
  const auto opened = CompanionBenchEncryption().decryptMessageDataFromTokenTypeDeviceIDPriorityError(
      hvx::Data(frame.end() - static_cast<std::ptrdiff_t>(payload.size() + 7), frame.end()), std::nullopt, 0,
      std::nullopt, 0, &error);
  benchmark::DoNotOptimize(opened);
}

// Shared by both baselines, with 64 round trips per iteration for throughput and one for latency.
void companionBenchRawMessages(benchmark::State& state, int batch) {
  const auto payloads = companionBenchPayloads(static_cast<size_t>(state.range(0)));
  const bool sealed = state.range(1) == kCompanionBenchPublicKeyEnvelope;
  // Built once, so the unsealed road times nothing but the socket transfer. The sealed road
  // repeats sealing and framing for every message, as it must to match the connections.
  const auto frames = companionBenchOTRFrames(payloads);
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::vector<uint8_t> buffer(8192);
  for (auto _ : state) {
    // Each message is followed by its acknowledgement in the other direction before the next one
    // starts, which also leaves the socket empty for the next transfer.
    for (int i = 0; i < batch; ++i) {
      if (sealed) {
        companionBenchRawSealed(fds[0], fds[1], payloads.first, buffer);
        companionBenchRawSealed(fds[1], fds[0], payloads.second, buffer);
      } else {
        companionBenchRawTransfer(fds[0], fds[1], frames.first, buffer);
        companionBenchRawTransfer(fds[1], fds[0], frames.second, buffer);
      }
    }
  }
  // The latency benchmark reports no item rate, so its baseline leaves it out too.
  if (batch > 1) state.SetItemsProcessed(state.iterations() * batch);
  ::close(fds[0]);
  ::close(fds[1]);
}

void BM_CompanionMessages_Baseline(benchmark::State& state) { companionBenchRawMessages(state, kCompanionBenchBatch); }
void BM_CompanionAckLatency_Baseline(benchmark::State& state) { companionBenchRawMessages(state, 1); }

constexpr size_t kCompanionBenchFileSize = 4u << 20;
// A 64 KiB block is not a multiple of this: it splits into 16 pieces of 4000 bytes and one of
// 1536, so the baseline sends 17 frames per block and 1088 for the file.
constexpr size_t kCompanionBenchFilePiece = 4000;            // the piece on the wire, as the connections send it
constexpr size_t kCompanionBenchFileBlock = 64u << 10;       // the raw road reads and writes the disk this much at a time

// A 4 MiB file from one connection to the other, delivered and acknowledged.
void BM_CompanionFile(benchmark::State& state) {
  hvx::test::TemporaryRoot root("hvx-bench-companion");
  const std::filesystem::path source = root.path() / "source.bin";
  {
    // The scope frees the 4 MiB buffer, and the temporary stream is flushed and closed at the end
    // of its statement, so the file is complete before a connection reads it.
    const std::vector<char> bytes(kCompanionBenchFileSize, 'f');
    std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  CompanionBenchPair pair(false, kCompanionBenchFlags);
  uint32_t next = 1;
  int64_t expected = 0;
  for (auto _ : state) {
    pair.onQueue([&] {
      auto m = pair.message(next, "com.bench.files");
      m->setCommand(245);
      // A new UUID per iteration ("file-1", "file-2") keeps each transfer distinct from the one
      // before, although the source file is the same.
      m->setMessageUUID("file-" + std::to_string(next));
      // The message carries a path and no payload; the sending connection reads the file itself,
      // so the disk read is inside the measured time.
      m->setResourcePath(source.string());
      m->setBypassCadenz(true);
      ++next;
      pair.sender->sendMessage(m);
    });
    ++expected;
    // Waits until the file's message has completed, so transfers do not overlap.
    pair.engine.runUntil([&] { return pair.completed >= expected; }, kCompanionBenchWait);
  }
  if (pair.completed != expected) state.SkipWithError("the file was not acknowledged");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCompanionBenchFileSize));
}

// The frame the connections write for one piece of the file: the resource-transfer message
// (the start with the total size first) in the per-topic OTR envelope, unsealed as on the paired
// device without OTR.
hvx::Data companionBenchFileFrame(uint64_t offset, std::span<const uint8_t> bytes) {
  // Only the piece at offset 0 is a start, and only it carries the file's total size, which makes
  // the first frame differ from the others.
  const bool start = offset == 0;
  HVXSocketPairResourceTransferMessage piece(
      start ? platform::kResourceTransferTypeStart : platform::kResourceTransferTypePiece, 1, 1, "file-1", offset,
      hvx::Data(bytes.begin(), bytes.end()));
  if (start) piece.setStartFields(kCompanionBenchFileSize, std::nullopt);
  return HVXSocketPairOTREncryptedMessage(1, false, 1, 200, 1, true, piece.underlyingData()).underlyingData();
}

// Writes `frame` on one end and reads it whole into `received` on the other.
void companionBenchRawFrame(int from, int to, const hvx::Data& frame, hvx::Data& received) {
  // Sized to exactly one frame, so that reads can be placed at their offset and the whole frame is
  // there afterwards, unlike in `companionBenchRawTransfer`.
  received.resize(frame.size());
  size_t written = 0;
  size_t read = 0;
  while (read < frame.size()) {
    if (written < frame.size()) {
      const ssize_t n = ::send(from, frame.data() + written, frame.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) written += static_cast<size_t>(n);
    }
    // Reads no more than the rest of this frame, so bytes that follow it would stay in the socket.
    const ssize_t r = ::recv(to, received.data() + read, frame.size() - read, MSG_DONTWAIT);
    if (r > 0) read += static_cast<size_t>(r);
  }
}

// The raw road of the same file as the connections must move it: read from disk 64 KiB at a
// time, framed in 4000-byte pieces as the connections frame them, each frame written over a
// socket pair and read whole, the piece's bytes (the frame's tail) gathered and written into a
// new file 64 KiB at a time, synced as the receiver keeps it, and one acknowledgement back.
void BM_CompanionFile_Baseline(benchmark::State& state) {
  hvx::test::TemporaryRoot root("hvx-bench-companion-raw");
  const std::filesystem::path source = root.path() / "source.bin";
  const std::filesystem::path target = root.path() / "target.bin";
  {
    const std::vector<char> bytes(kCompanionBenchFileSize, 'f');
    std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The payload size of 0 affects only the message frame, which is dropped; the acknowledgement
  // does not depend on it.
  const hvx::Data ack = companionBenchOTRFrames(companionBenchPayloads(0)).second;
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::vector<uint8_t> buffer(8192);
  // The three buffers live outside the loop, so later iterations reuse their memory.
  hvx::Data block;
  hvx::Data received;
  hvx::Data gathered;
  // Gathers the result of all iterations: one failure makes it false for good.
  bool whole = true;
  for (auto _ : state) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    // `O_EXCL` demands a new file, which works because each iteration removes its target at the
    // end. If the open fails, the loop below is skipped, nothing is stored and the run is reported
    // as failed.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    uint64_t offset = 0;
    uint64_t stored = 0;
    gathered.clear();
    while (in >= 0 && out >= 0 && offset < kCompanionBenchFileSize) {
      // The file is exactly 64 blocks; the minimum matters only if its size stops being a multiple
      // of the block.
      block.resize(std::min<size_t>(kCompanionBenchFileBlock, kCompanionBenchFileSize - offset));
      if (::pread(in, block.data(), block.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(block.size())) break;
      for (size_t at = 0; at < block.size(); at += kCompanionBenchFilePiece) {
        const size_t length = std::min(kCompanionBenchFilePiece, block.size() - at);
        companionBenchRawFrame(fds[0], fds[1], companionBenchFileFrame(offset + at, {block.data() + at, length}),
                               received);
        // Takes the piece from the received frame and not from `block`, so what reaches the disk
        // has really crossed the socket.
        gathered.insert(gathered.end(), received.end() - static_cast<std::ptrdiff_t>(length), received.end());
        // After 16 pieces 64000 bytes are gathered; the 17th adds 1536 and reaches 65536, so a
        // write falls at the end of each block. The second condition writes out a shorter last
        // part.
        if (gathered.size() >= kCompanionBenchFileBlock || stored + gathered.size() == kCompanionBenchFileSize) {
          if (::pwrite(out, gathered.data(), gathered.size(), static_cast<off_t>(stored)) !=
              static_cast<ssize_t>(gathered.size())) {
            break;
          }
          // The offset moves only after a full write. After a short one, `stored` and `gathered`
          // stay as they were, and the next write starts at the same offset again.
          stored += gathered.size();
          gathered.clear();
        }
      }
      offset += block.size();
    }
    // The sync runs only if every byte was stored, and it happens inside the timed loop so that
    // the disk's cost is counted.
    whole &= stored == kCompanionBenchFileSize && ::fsync(out) == 0;
    // Sent from the receiving end to the sending end, closing the exchange as the connections do.
    companionBenchRawTransfer(fds[1], fds[0], ack, buffer);
    ::close(in);
    ::close(out);
    ::unlink(target.c_str());
  }
  if (!whole) state.SkipWithError("the raw file road failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCompanionBenchFileSize));
  ::close(fds[0]);
  ::close(fds[1]);
}

// Makes 3 sizes times 2 envelopes times 2 topic counts, 12 runs per benchmark. The baselines do
// not read the topic count, but take the same arguments so that each run has a counterpart.
void companionBenchArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : {100, 4 * 1024, 16 * 1024}) {
    for (int64_t envelope : {kCompanionBenchOTREnvelope, kCompanionBenchPublicKeyEnvelope}) {
      for (int64_t topics : {1, 50}) b->Args({size, envelope, topics});
    }
  }
}

}  // namespace

BENCHMARK(BM_CompanionMessages)->Apply(companionBenchArgs);
BENCHMARK(BM_CompanionMessages_Baseline)->Apply(companionBenchArgs);
BENCHMARK(BM_CompanionAckLatency)->Apply(companionBenchArgs);
BENCHMARK(BM_CompanionAckLatency_Baseline)->Apply(companionBenchArgs);
// The file benchmarks take no arguments; a transfer is long enough to be shown in milliseconds.
BENCHMARK(BM_CompanionFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompanionFile_Baseline)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // A line per message and per piece would measure the log.
  hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
  return hvx::bench::runWithBaselineRatios(argc, argv);
}
