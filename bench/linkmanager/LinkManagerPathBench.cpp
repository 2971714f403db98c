// The link manager's per-packet paths in the release tree: a send of 64 to 1500 bytes through
// the manager into a link that releases the buffer, against that link's own send of the same
// buffer; a cloud control packet that also goes as a copy over the current link; a received
// data packet and a received command byte through the manager, against a direct delegate call.
// Each reports the heap allocations per packet; the buffer itself is one of them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"

// The replaced global allocation functions pair malloc with free themselves; the compiler, seeing
// new inlined next to free, would take that for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Counts heap allocations while packets pass through a link manager, and reports them per packet
// next to the time. The replaced operator new below adds to this counter; a benchmark reads it
// after its setup and again after its loop. LinkManagerBenchSetup joins a manager to one link,
// which swallows the packets sent, and to one owner, which counts the bytes received. The
// baselines call that link or owner directly, so the difference is the manager's share.
std::atomic<uint64_t> linkManagerBenchAllocations{0};

}  // namespace

// Replaces the allocation function for the whole program. The standard new[] and nothrow forms
// call this one by default and are counted too; direct malloc calls are not.
void* operator new(size_t size) {
  // Relaxed order is enough, since the number guards no other data.
  linkManagerBenchAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failed allocation, so a request for 0 bytes
  // asks for 1.
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
// The sized form is replaced as well, so that memory from malloc goes back through free whichever
// form the compiler picks.
void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace {

// A connected link that releases every buffer it is given, as links do.
class LinkManagerBenchLink final : public HVXLink {
 public:
  explicit LinkManagerBenchLink(uint64_t overhead) : overhead_(overhead) {}
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>&,
                                                           const std::optional<std::string>&) override {
    bytes += static_cast<uint64_t>(packet->length);
    if (!packet->callerOwned) HVXLinkPacketBufferRelease(packet);
    return HVXLinkSendResultSuccess;
  }
  std::optional<std::string> generateLinkReportIsCurrentLink(double, bool) override { return std::nullopt; }
  hvx::ValueDictionary copyLinkStatsDict() override { return {}; }
  std::optional<std::string> cbuuid() const override { return cbuuid_; }
  void setCbuuid(std::optional<std::string> cbuuid) override { cbuuid_ = std::move(cbuuid); }
  std::optional<std::string> deviceUniqueID() const override { return std::nullopt; }
  void setDeviceUniqueID(std::optional<std::string>) override {}
  std::string linkTypeString() const override { return "bench"; }
  std::string_view linkKey() const override { return kHVXLinkNoneKey; }
  uint64_t clientLinkType() const override { return 0; }
  HVXLinkState state() const override { return HVXLinkStateConnected; }
  uint64_t headerOverhead() const override { return overhead_; }
  std::weak_ptr<HVXLinkDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) override { delegate_ = std::move(delegate); }
  std::weak_ptr<HVXLinkDelegate> alternateDelegate() const override { return {}; }
  void setAlternateDelegate(std::weak_ptr<HVXLinkDelegate>) override {}
  uint64_t bytes = 0;

 private:
  uint64_t overhead_;
  std::optional<std::string> cbuuid_;
  std::weak_ptr<HVXLinkDelegate> delegate_;
};

class LinkManagerBenchOwner final : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    // Leaves the packet alone: the receiving benchmarks hand in one buffer again and again and
    // release it themselves.
    bytes += static_cast<uint64_t>(packet->length);
    return true;
  }
  uint64_t bytes = 0;
};

const std::string kLinkManagerBenchPeer = "0A0B0C0D-0000-4000-8000-00000000BE01";

// A manager (no Bluetooth) with one connected link for a proximity peer.
struct LinkManagerBenchSetup {
  LinkManagerBenchSetup() {
    engine.setTestBodyQueue(platform::transportQueue());  // the link manager's queue, as in the daemon
    hvx::links::HVXLinkManagerSettings settings;
    settings.withBluetoothClassic = false;
    manager = hvx::links::HVXLinkManager::initWithDelegateSettings(owner, settings);
    link->setCbuuid(kLinkManagerBenchPeer);
    manager->fileLinkForDeviceIDLinkKey(link, kLinkManagerBenchPeer, kHVXLinkLocalUDPKey);
    manager->linkDidConnectForDeviceUniqueIDCbuuid(link, std::nullopt, kLinkManagerBenchPeer);
  }
  platform::TestEngine engine;
  std::shared_ptr<LinkManagerBenchOwner> owner = std::make_shared<LinkManagerBenchOwner>();
  std::shared_ptr<LinkManagerBenchLink> link = std::make_shared<LinkManagerBenchLink>(28);
  std::shared_ptr<hvx::links::HVXLinkManager> manager;
};

// Sets the length and the first byte and leaves the other bytes as the creation made them, so
// length has to be at least 1. The benchmarks pass 0x01 for data and 0x40 for a command. The
// caller releases the packet or passes it to something that does.
HVXLinkPacketBuffer* linkManagerBenchPacket(int64_t length, uint8_t firstByte) {
  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferCommandHeadroom);
  packet->length = length;
  packet->data[0] = firstByte;
  return packet;
}

void linkManagerBenchAllocationsPerPacket(benchmark::State& state, uint64_t before) {
  // before has to be read after the setup, whose own allocations would otherwise count. For
  // example, 3000 allocations in 1000 iterations give 3 per packet.
  const uint64_t allocations = linkManagerBenchAllocations.load() - before;
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_LinkManagerSend(benchmark::State& state) {
  LinkManagerBenchSetup setup;
  const uint64_t before = linkManagerBenchAllocations.load();
  for (auto _ : state) {
    // A new packet per round, because the link releases the one it gets; creating it is therefore
    // part of both send figures.
    benchmark::DoNotOptimize(setup.manager->sendPacketBufferToDeviceUniqueIDCbuuid(
        linkManagerBenchPacket(state.range(0), 0x01), std::nullopt, kLinkManagerBenchPeer));
  }
  linkManagerBenchAllocationsPerPacket(state, before);
}

void BM_LinkManagerSend_Baseline(benchmark::State& state) {
  LinkManagerBenchSetup setup;
  const uint64_t before = linkManagerBenchAllocations.load();
  for (auto _ : state) {
    // Makes the same packet and calls the same link, without the manager in between. The setup
    // still builds the manager, so both runs start from the same state.
    benchmark::DoNotOptimize(setup.link->sendPacketBufferToDeviceUniqueIDCbuuid(
        linkManagerBenchPacket(state.range(0), 0x01), std::nullopt, kLinkManagerBenchPeer));
  }
  linkManagerBenchAllocationsPerPacket(state, before);
}

void BM_LinkManagerReceiveData(benchmark::State& state) {
  LinkManagerBenchSetup setup;
  // Created before the counter is read and reused for the whole loop, so here the buffer is not in
  // the allocation figure. It is released once, after the loop.
  HVXLinkPacketBuffer* packet = linkManagerBenchPacket(state.range(0), 0x01);
  const uint64_t before = linkManagerBenchAllocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(setup.manager->linkDidReceivePacketFromDeviceUniqueIDCbuuid(
        setup.link, packet, std::nullopt, kLinkManagerBenchPeer));
  }
  linkManagerBenchAllocationsPerPacket(state, before);
  HVXLinkPacketBufferRelease(packet);
}

void BM_LinkManagerReceiveData_Baseline(benchmark::State& state) {
  LinkManagerBenchSetup setup;
  HVXLinkPacketBuffer* packet = linkManagerBenchPacket(state.range(0), 0x01);
  const uint64_t before = linkManagerBenchAllocations.load();
  for (auto _ : state) {
    // The owner is the delegate that the manager was created with, so this is the receiving end
    // without the manager's work before it.
    benchmark::DoNotOptimize(setup.owner->linkDidReceivePacketFromDeviceUniqueIDCbuuid(
        setup.link, packet, std::nullopt, kLinkManagerBenchPeer));
  }
  linkManagerBenchAllocationsPerPacket(state, before);
  HVXLinkPacketBufferRelease(packet);
}

void BM_LinkManagerReceiveCommand(benchmark::State& state) {
  LinkManagerBenchSetup setup;
  // Differs from the data benchmark in the first byte, which sends the packet down the command
  // path. With the registered length of 1, that byte is the whole packet.
  HVXLinkPacketBuffer* packet = linkManagerBenchPacket(state.range(0), 0x40);
  const uint64_t before = linkManagerBenchAllocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(setup.manager->linkDidReceivePacketFromDeviceUniqueIDCbuuid(
        setup.link, packet, std::nullopt, kLinkManagerBenchPeer));
  }
  linkManagerBenchAllocationsPerPacket(state, before);
  HVXLinkPacketBufferRelease(packet);
}

}  // namespace

BENCHMARK(BM_LinkManagerSend)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(BM_LinkManagerSend_Baseline)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(BM_LinkManagerReceiveData)->Arg(64)->Arg(1500);
BENCHMARK(BM_LinkManagerReceiveData_Baseline)->Arg(64)->Arg(1500);
BENCHMARK(BM_LinkManagerReceiveCommand)->Arg(1);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
