// Messages per second through two socket-pair connections on one socket pair, at 100 B, 8 KB and
// 64 KB (fragmented at 8000 bytes), with OTR through a no-op callback and through AES-256-GCM,
// against the baseline of the same encoded bytes written and read as raw frames on a socket
// pair. Then the service map's name-to-ID translation against std::unordered_map under a mutex.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXUTunPeerServiceMap.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/crypto/AesGcm.h"
#include "platform/runtime/TestEngine.h"

namespace {

// Measures two things, each beside a baseline registered under the same name plus _Baseline. The
// connection benchmark hands a batch to the sender, then runs the engine until the receiver's
// delegate has counted it. Its baseline builds the same kind of message and moves the encoded form
// with bare send and recv calls. The map benchmark registers its names first and then times
// lookups, as its baseline does with a locked hash map. The connection pair shares one argument
// list, so each size and mode has a counterpart.
constexpr int kSocketPairBenchBatch = 64;

// 0: plain data message; 1: OTR with a no-op callback; 2: OTR with AES-256-GCM.
enum SocketPairBenchMode : int64_t { kPlain = 0, kOTRNoOp = 1, kOTRAesGcm = 2 };

// Keeps a running total that is not reset between batches, so the waiting side has to compare it
// with a cumulative target.
class SocketPairBenchCounter : public HVXSocketPairConnectionDelegate {
 public:
  void connectionDidReceiveDataMessage(const std::shared_ptr<HVXSocketPairConnection>&,
                                       const std::shared_ptr<HVXSocketPairMessage>&) override {
    ++received;
  }
  int64_t received = 0;
};

// In both OTR modes the payload is the complete encoded data message, header included, not the
// bare bytes. Modes 1 and 2 build the same message here; they differ just in the callbacks
// installed on the connections.
std::shared_ptr<HVXSocketPairMessage> socketPairBenchMessage(size_t size, int64_t mode) {
  auto data = std::make_shared<HVXSocketPairDataMessage>(1, 1, false, false, false, std::nullopt, std::nullopt,
                                                         hvx::Data(size, 0x33), std::nullopt);
  if (mode == kPlain) return data;
  return std::make_shared<HVXSocketPairOTRMessage>(1, false, true, 2, 1, 200, 1, data->underlyingData());
}

void BM_SocketPairConnection(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int64_t mode = state.range(1);
  // Declared first and therefore destroyed last, after the queue and the connections.
  platform::TestEngine engine;
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  // Both ends are driven from this function, so a blocking write to a full socket buffer could
  // stall the thread before it gets to run the receiver.
  for (int fd : fds) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  auto counter = std::make_shared<SocketPairBenchCounter>();
  auto queue = platform::Queue::serial("bench.socketpair");
  // The sender gets an empty delegate; arrivals are counted on the receiver, whose delegate is
  // kept alive by the local counter.
  auto sender = HVXSocketPairConnection::initWithSocketQueueDelegatePriorityConnectionID(
      fds[0], queue, std::weak_ptr<HVXSocketPairConnectionDelegate>(), 200, std::nullopt);
  auto receiver = HVXSocketPairConnection::initWithSocketQueueDelegatePriorityConnectionID(fds[1], queue, counter, 200,
                                                                                           std::nullopt);
  // A 100-byte payload fits in one piece. 8192 bytes already exceed the limit and need at least
  // two, and 65536 bytes need at least nine (65536 / 8000 is about 8.2).
  sender->setFragmentationSize(8000);
  const hvx::Data key(hvx::crypto::kAESGCMKeyLength, 7);
  const hvx::Data nonce(hvx::crypto::kAESGCMNonceLength, 1);  // one nonce: this measures cost only
  // Each side is given just the block for its own direction. With kPlain neither branch runs and
  // no blocks are installed.
  if (mode == kOTRNoOp) {
    // Even this no-op returns a copy of the buffer, so the mode includes that copy as well as the
    // OTR path.
    sender->setOTREncryptionBlockDecryptionBlock([](const hvx::Data& b, const std::string&) { return std::optional(b); },
                                                 nullptr);
    receiver->setOTREncryptionBlockDecryptionBlock(
        nullptr, [](const std::shared_ptr<HVXSocketPairMessage>& m) { return std::optional(m->data()); });
  } else if (mode == kOTRAesGcm) {
    sender->setOTREncryptionBlockDecryptionBlock(
        [&](const hvx::Data& b, const std::string&) -> std::optional<hvx::Data> {
          auto sealed = hvx::crypto::aesGCMSeal(key, nonce, {}, b);
          if (!sealed) return std::nullopt;
          return std::move(sealed).value();
        },
        nullptr);
    receiver->setOTREncryptionBlockDecryptionBlock(
        nullptr, [&](const std::shared_ptr<HVXSocketPairMessage>& m) -> std::optional<hvx::Data> {
          // Opening succeeds only with the key, nonce and additional data used for sealing, so
          // these arguments must stay in step with the aesGCMSeal call above.
          auto opened = hvx::crypto::aesGCMOpen(key, nonce, {}, m->data());
          if (!opened) return std::nullopt;
          return std::move(opened).value();
        });
  }
  sender->start();
  receiver->start();
  // The same object is sent throughout, which keeps building the payload outside the timed loop.
  auto message = socketPairBenchMessage(size, mode);
  int64_t expected = 0;
  for (auto _ : state) {
    // The whole batch is handed over before the wait begins; at 64 KB that is 64 * 65536 bytes, or
    // 4 MiB of payload.
    for (int i = 0; i < kSocketPairBenchBatch; ++i) sender->sendDataMessageCanFragment(message, true);
    // The target grows with the counter: after the third pass it is 192, so messages from earlier
    // batches cannot satisfy a later wait.
    expected += kSocketPairBenchBatch;
    engine.runUntil([&] { return counter->received >= expected; }, 30);
  }
  state.SetItemsProcessed(state.iterations() * kSocketPairBenchBatch);
  // The connections go while key and nonce still exist. Those are declared later and would
  // otherwise be destroyed first, although the AES-GCM blocks refer to them by reference.
  sender.reset();
  receiver.reset();
  engine.runReady();
}

// The same bytes the connection would write, as whole frames, written and read on a socket pair.
void BM_SocketPairConnection_Baseline(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // Encoded once, outside the timing. No callback runs here, so the AES-GCM mode moves the same
  // unsealed frame as the no-op mode.
  const hvx::Data frame = socketPairBenchMessage(size, state.range(1))->underlyingData();
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::vector<uint8_t> buffer(8192);
  for (auto _ : state) {
    for (int i = 0; i < kSocketPairBenchBatch; ++i) {
      size_t written = 0;
      size_t read = 0;
      // One thread plays both ends, so sending and receiving alternate and neither may block. A
      // call that finds the socket full or empty returns -1, leaves its counter alone and is tried
      // again on the next turn. The next frame starts once this one is fully read, so at most one
      // frame is in flight.
      while (read < frame.size()) {
        if (written < frame.size()) {
          const ssize_t n = ::send(fds[0], frame.data() + written, std::min<size_t>(frame.size() - written, 65536),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) written += static_cast<size_t>(n);
        }
        const ssize_t r = ::recv(fds[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (r > 0) read += static_cast<size_t>(r);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kSocketPairBenchBatch);
  ::close(fds[0]);
  ::close(fds[1]);
}

std::vector<std::string> socketPairBenchServiceNames() {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("com.vexlo.service." + std::to_string(i));
  return names;
}

void BM_UTunPeerServiceMapTranslate(benchmark::State& state) {
  platform::TestEngine engine;
  const auto names = socketPairBenchServiceNames();
  HVXUTunPeerServiceMap map;
  const HVXUTunInstanceID instance{};
  uint16_t id = 0;
  bool created = false;
  bool changed = false;
  // Fills the map with creation allowed. The timed loop passes false instead, so it measures
  // finding existing names.
  for (const auto& n : names) {
    map.translateServiceNameToStreamIDCreateIfNotFoundMappingCreatedRemoteInstanceIDRemoteInstanceIDChanged(
        n, &id, true, &created, instance, &changed);
  }
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        map.translateServiceNameToStreamIDCreateIfNotFoundMappingCreatedRemoteInstanceIDRemoteInstanceIDChanged(
            names[next], &id, false, &created, instance, &changed));
    // Steps through the names in order and wraps from index 199 to 0 without a division.
    next = next + 1 == names.size() ? 0 : next + 1;
  }
}

void BM_UTunPeerServiceMapTranslate_Baseline(benchmark::State& state) {
  const auto names = socketPairBenchServiceNames();
  std::mutex mutex;
  std::unordered_map<std::string, uint16_t> map;
  // IDs run from 1 to 200, which leaves 0 free to stand for a missing name in the lookup below.
  for (size_t i = 0; i < names.size(); ++i) map.emplace(names[i], static_cast<uint16_t>(i + 1));
  size_t next = 0;
  for (auto _ : state) {
    std::lock_guard guard(mutex);
    auto found = map.find(names[next]);
    benchmark::DoNotOptimize(found == map.end() ? 0 : found->second);
    next = next + 1 == names.size() ? 0 : next + 1;
  }
}

// Three sizes times three modes give nine runs; range(0) is the size and range(1) the mode.
void socketPairBenchArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : {100, 8 * 1024, 64 * 1024}) {
    for (int64_t mode : {kPlain, kOTRNoOp, kOTRAesGcm}) b->Args({size, mode});
  }
}

}  // namespace

BENCHMARK(BM_SocketPairConnection)->Apply(socketPairBenchArgs);
BENCHMARK(BM_SocketPairConnection_Baseline)->Apply(socketPairBenchArgs);
BENCHMARK(BM_UTunPeerServiceMapTranslate);
BENCHMARK(BM_UTunPeerServiceMapTranslate_Baseline);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
