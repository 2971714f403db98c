// 1400-byte packets from one peer-to-peer UDP global link to another over loopback, wrapped in
// data indications with MESSAGE-INTEGRITY, against plain UDP send and receive of the same bytes
// between two loopback sockets in the same run (the "_Baseline" twin): what the link adds per
// packet on the way out and in.
//
// The links run where halvixd runs them: on the production engine's transport thread, whose
// queue waits in its own descriptor set and reads each socket in the turn that saw it. Each
// packet the acceptor hands up sends the next one from the inviter in the same turn, so the
// measured road is the daemon's (a send, the wait that sees the datagram, the read, the link's
// work both ways); the benchmark's own thread only starts a batch and waits for its end.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "HVXAgent/entry/UDPGlobalLinkSubLinkAdapter.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/TransportThread.h"

namespace {

constexpr size_t kUDPGlobalLinkBenchPacket = 1400;
constexpr const char* kUDPGlobalLinkBenchCbuuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
constexpr int64_t kUDPGlobalLinkBenchBatch = 1000;   // packets per start from the benchmark's thread
constexpr double kUDPGlobalLinkBenchSetUpSeconds = 10;
constexpr auto kUDPGlobalLinkBenchBatchBound = std::chrono::seconds(5);

class UDPGlobalLinkBenchDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++connects;
  }
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    if (packet->length != static_cast<int64_t>(kUDPGlobalLinkBenchPacket)) return true;
    if (onPacket) onPacket();
    return true;
  }
  bool connected() {
    std::lock_guard<std::mutex> lock(mutex);
    return connects > 0;
  }

  std::mutex mutex;
  int connects = 0;
  std::function<void()> onPacket;  // transport thread
};

// Sends packets from the inviter one at a time, the next when the acceptor has the last, and
// tells the benchmark's thread when a batch is through.
class UDPGlobalLinkBenchPingPong {
 public:
  explicit UDPGlobalLinkBenchPingPong(std::shared_ptr<hvx::globallink::HVXUDPGlobalLink> inviter)
      : inviter_(std::move(inviter)), bytes_(kUDPGlobalLinkBenchPacket, 0x42) {}

  // Transport thread.
  void send() {
    HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(15);
    std::memcpy(packet->data, bytes_.data(), bytes_.size());
    packet->length = static_cast<int64_t>(bytes_.size());
    if (inviter_->sendPacketBufferToDeviceUniqueIDCbuuid(packet, "b", kUDPGlobalLinkBenchCbuuid) != 0) std::abort();
  }
  // Transport thread: the acceptor handed one up.
  void received() {
    if (--left_ > 0) {
      send();
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  // The benchmark's thread: `count` packets through, one after another.
  bool runBatch(int64_t count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = false;
    }
    HVXTransportThreadAddBlock([this, count](bool cancelled) {
      if (cancelled) return;
      left_ = count;
      send();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kUDPGlobalLinkBenchBatchBound, [&] { return done_; });
  }

 private:
  std::shared_ptr<hvx::globallink::HVXUDPGlobalLink> inviter_;
  std::vector<uint8_t> bytes_;
  int64_t left_ = 0;  // transport thread
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// Runs `block` on the transport thread, where the links live, and waits for it.
void onTransportThread(const std::function<void()>& block) {
  HVXTransportThreadAddSyncBlock([&block](bool cancelled) {
    if (!cancelled) block();
  });
}

void UDPGlobalLinkPackets(benchmark::State& state) {
  platform::Engine& engine = platform::Engine::current();
  auto provider = std::make_shared<platform::FakeInterfaceProvider>();
  provider->addInterface({"lo", if_nametoindex("lo"), IFF_UP, platform::kInterfaceFunctionalTypeWiFi,
                          platform::kInterfaceExtendedFlagExpensive});
  provider->addAddress("lo", "127.0.0.1", "255.0.0.0");
  hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
  const hvx::Data pairing(32, 0x3C);
  std::shared_ptr<hvx::globallink::HVXUDPGlobalLink> inviter, acceptor;
  auto inviterDelegate = std::make_shared<UDPGlobalLinkBenchDelegate>();
  auto acceptorDelegate = std::make_shared<UDPGlobalLinkBenchDelegate>();
  // The data-ready and completion handlers run on the main queue, which runUntil serves.
  std::optional<hvx::Data> inviterData, acceptorData;
  onTransportThread([&] {
    inviter = makeUDPGlobalLinkOverUDPLink("b", kUDPGlobalLinkBenchCbuuid, pairing);
    acceptor = makeUDPGlobalLinkOverUDPLink("a", kUDPGlobalLinkBenchCbuuid, pairing);
    inviter->setDelegate(inviterDelegate);
    acceptor->setDelegate(acceptorDelegate);
    inviter->createConnectionDataDataReadyHandler("inviter", [&](const auto& data, const auto&) { inviterData = data; });
    acceptor->createConnectionDataDataReadyHandler("acceptor",
                                                   [&](const auto& data, const auto&) { acceptorData = data; });
  });
  if (!engine.runUntil([&] { return inviterData && acceptorData; }, kUDPGlobalLinkBenchSetUpSeconds)) std::abort();
  int reachable = 0;
  onTransportThread([&] {
    inviter->processRemoteConnectionDataCompletionHandler(*acceptorData, [&](const auto& error) { reachable += !error; });
    acceptor->processRemoteConnectionDataCompletionHandler(*inviterData, [&](const auto& error) { reachable += !error; });
  });
  if (!engine.runUntil([&] { return reachable == 2; }, kUDPGlobalLinkBenchSetUpSeconds)) std::abort();
  onTransportThread([&] {
    inviter->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("b", true, "acceptor", true);
    acceptor->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("a", false, "", true);
  });
  if (!engine.runUntil([&] { return inviterDelegate->connected() && acceptorDelegate->connected(); },
                       kUDPGlobalLinkBenchSetUpSeconds)) {
    state.SkipWithError("the links did not connect");
    return;
  }
  UDPGlobalLinkBenchPingPong pingPong(inviter);
  onTransportThread([&] { acceptorDelegate->onPacket = [&pingPong] { pingPong.received(); }; });
  while (state.KeepRunningBatch(kUDPGlobalLinkBenchBatch)) {
    if (!pingPong.runBatch(kUDPGlobalLinkBenchBatch)) std::abort();
  }
  onTransportThread([&] {
    acceptorDelegate->onPacket = nullptr;
    inviter->invalidate();
    acceptor->invalidate();
    inviter.reset();
    acceptor.reset();
  });
  hvx::Instances::resetForTesting();
}

// Returns a UDP socket bound to loopback. Port 0 lets the system choose a free port, and
// getsockname then writes the chosen port back into address, which is how the sender learns where
// to send. Any failure aborts, so the caller gets a valid descriptor.
int udpGlobalLinkBenchSocket(sockaddr_in* address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address->sin_port = 0;
  socklen_t length = sizeof *address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
    std::abort();
  }
  return fd;
}

void UDPGlobalLinkPackets_Baseline(benchmark::State& state) {
  sockaddr_in senderAddress{}, receiverAddress{};
  const int sender = udpGlobalLinkBenchSocket(&senderAddress);
  const int receiver = udpGlobalLinkBenchSocket(&receiverAddress);
  std::vector<uint8_t> bytes(kUDPGlobalLinkBenchPacket, 0x42);
  // Larger than the 1400 bytes sent, so a datagram of the wrong size shows up as a different count
  // and is not cut to fit.
  std::vector<uint8_t> in(8192);
  for (auto _ : state) {
    // The send is evaluated first, and recv runs only if all bytes were sent. One thread can do
    // both because the datagram waits in the receiver's socket buffer. In the opposite order recv
    // would block for ever.
    if (::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&receiverAddress),
                 sizeof receiverAddress) != static_cast<ssize_t>(bytes.size()) ||
        ::recv(receiver, in.data(), in.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
  }
  ::close(sender);
  ::close(receiver);
}

BENCHMARK(UDPGlobalLinkPackets)->UseRealTime();
BENCHMARK(UDPGlobalLinkPackets_Baseline)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
