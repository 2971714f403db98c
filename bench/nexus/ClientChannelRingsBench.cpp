// A client channel's slot rings against one send or recv per datagram on the same kind of
// socketpair: bursts of 1, 8 and 64 datagrams written with more-coming and one sync (one
// sendmmsg), and the receive drain (one recvmmsg per batch), each with its baseline.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "bench/support/BaselineRatioReporter.h"
#include "platform/nexus/SlotRing.h"

namespace {

// Fill, transmit and drain all use this size, so a 200-byte sink takes a whole datagram without
// cutting it.
constexpr uint32_t kRingsBenchDatagramBytes = 200;

// Owns both ends of the socketpair. SOCK_SEQPACKET keeps message boundaries, so one recv takes one
// datagram, and SOCK_NONBLOCK makes a full or empty socket return an error instead of blocking the
// run. If creation fails both descriptors are -1, and the closes merely fail with EBADF.
struct RingsBenchPair {
  int fds[2] = {-1, -1};
  RingsBenchPair() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds) != 0) fds[0] = fds[1] = -1;
  }
  ~RingsBenchPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// Reads until recv returns -1 on the empty socket; a zero-length datagram would also end the loop.
void ringsBenchDrain(int fd) {
  uint8_t sink[kRingsBenchDatagramBytes];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

void ringsBenchFill(int fd, int64_t count) {
  uint8_t datagram[kRingsBenchDatagramBytes] = {};
  for (int64_t i = 0; i < count; ++i) ::send(fd, datagram, sizeof datagram, MSG_DONTWAIT);
}

void BM_TransmitBurst(benchmark::State& state) {
  RingsBenchPair pair;
  // Declared after the pair, so the ring is destroyed while its descriptor is still open.
  platform::TransmitSlotRing ring(pair.fds[0]);
  const int64_t burst = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < burst; ++i) {
      platform::NexusSlot* slot = ring.nextSlot();
      if (!slot) break;
      std::memset(slot->bytes.data(), 1, kRingsBenchDatagramBytes);
      slot->length = kRingsBenchDatagramBytes;
      ring.advance();
    }
    ring.sync();
    // Emptying the peer is untimed but needed: datagrams left from earlier bursts would fill the
    // socket buffer and later sends would fail.
    state.PauseTiming();
    ringsBenchDrain(pair.fds[1]);
    state.ResumeTiming();
  }
  // Counts datagrams, not bursts: 10 iterations at 64 give 640 items, so rates compare across
  // burst sizes.
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_TransmitBurst)->Arg(1)->Arg(8)->Arg(64);

void BM_TransmitBurst_Baseline(benchmark::State& state) {
  RingsBenchPair pair;
  const int64_t burst = state.range(0);
  uint8_t datagram[kRingsBenchDatagramBytes];
  for (auto _ : state) {
    for (int64_t i = 0; i < burst; ++i) {
      // Repeats the payload write that the ring version does per slot, so both timings include it.
      std::memset(datagram, 1, sizeof datagram);
      ::send(pair.fds[0], datagram, sizeof datagram, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    state.PauseTiming();
    ringsBenchDrain(pair.fds[1]);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_TransmitBurst_Baseline)->Arg(1)->Arg(8)->Arg(64);

void BM_ReceiveDrain(benchmark::State& state) {
  RingsBenchPair pair;
  platform::ReceiveSlotRing ring(pair.fds[1]);
  const int64_t count = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    ringsBenchFill(pair.fds[0], count);
    state.ResumeTiming();
    uint32_t available = ring.availableSlots();
    benchmark::DoNotOptimize(available);
    // Gives back every slot just reported, leaving none held when the next fill arrives.
    ring.advance(available);
    ring.sync();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ReceiveDrain)->Arg(1)->Arg(8)->Arg(64);

void BM_ReceiveDrain_Baseline(benchmark::State& state) {
  RingsBenchPair pair;
  const int64_t count = state.range(0);
  uint8_t datagram[platform::TransmitSlotRing::kDefaultSlotBytes];
  for (auto _ : state) {
    state.PauseTiming();
    ringsBenchFill(pair.fds[0], count);
    state.ResumeTiming();
    // Makes exactly one recv per datagram filled, 64 for a count of 64, with no extra call to find
    // the socket empty.
    for (int64_t i = 0; i < count; ++i) benchmark::DoNotOptimize(::recv(pair.fds[1], datagram, sizeof datagram, MSG_DONTWAIT));
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ReceiveDrain_Baseline)->Arg(1)->Arg(8)->Arg(64);

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
