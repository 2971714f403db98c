// The Bluetooth classic link's framed send and receive of 128- and 1400-byte packets over a
// socket pair (one link on each end), plain and checksummed, against a raw write and read of the
// same bytes on the same kind of pair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/btclassic/HVXBTLink.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/base/UniqueFd.h"
#include "tests/support/SocketPairBluetoothPipe.h"

namespace {

// Adds up the lengths of the delivered packets so that framedSendReceive can compare the total
// with what it sent; connects and disconnects leave no trace.
class BTBenchCounter final : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    bytes += static_cast<uint64_t>(packet->length);
    return true;
  }
  uint64_t bytes = 0;
};

// Joins two links through one socket pair: the first pipe is made along with the other end of its
// stream, and the second pipe takes that end over. If no pair can be made, both links stay null,
// so test sender before using either.
struct BTBenchPair {
  BTBenchPair() {
    auto sending = hvx::test::SocketPairPipe::make();
    if (!sending) return;
    auto receiving = hvx::test::SocketPairPipe::overStream(std::move(sending->other));
    sending->testPeer()->setHostState(platform::kBluetoothHostStateAwake);
    receiving->testPeer()->setHostState(platform::kBluetoothHostStateAwake);
    sender = hvx::links::HVXBTLink::initWithPipeUseCordrelChannelWithDeviceUniqueIDCbuuid(sending, false, std::nullopt,
                                                                                          std::nullopt);
    receiver = hvx::links::HVXBTLink::initWithPipeUseCordrelChannelWithDeviceUniqueIDCbuuid(receiving, false,
                                                                                            std::nullopt, std::nullopt);
    receiver->setDelegate(counter);
    sender->_processOutgoingPacket();  // the first write readiness: Connected
  }
  // Declared before the links, so it is destroyed after them.
  std::shared_ptr<BTBenchCounter> counter = std::make_shared<BTBenchCounter>();
  std::shared_ptr<hvx::links::HVXBTLink> sender, receiver;
};

// Sends one packet and takes it in on the same thread, in lockstep, so one _processIncomingPacket
// call has to deliver one packet. The caller picks the kind of frame through bit 7 of the first
// byte: 0x45 is 0100 0101 and goes plain, 0xC5 is 1100 0101 and is checksummed.
void framedSendReceive(benchmark::State& state, uint8_t first) {
  const size_t size = static_cast<size_t>(state.range(0));
  BTBenchPair pair;
  if (!pair.sender) {
    state.SkipWithError("no socket pair");
    return;
  }
  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferCommandHeadroom));
  packet->callerOwned = 1;  // reused: the link never releases it
  for (size_t i = 0; i < size; ++i) packet->storage[kHVXLinkPacketBufferCommandHeadroom + i] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    // The buffer is reused, so its start, first byte and length are set afresh each round; a send
    // then does not depend on what the one before left in them.
    packet->data = packet->storage + kHVXLinkPacketBufferCommandHeadroom;
    packet->data[0] = first;
    packet->length = static_cast<int64_t>(size);
    if (pair.sender->sendPacketBufferToDeviceUniqueIDCbuuid(packet.get(), std::nullopt, std::nullopt) !=
        HVXLinkSendResultSuccess) {
      state.SkipWithError("send failed");
      break;
    }
    pair.receiver->_processIncomingPacket();
  }
  // A packet lost or cut short shows up here: 1000 rounds of 128 bytes must have brought 128000
  // bytes to the delegate.
  if (pair.counter->bytes != static_cast<uint64_t>(state.iterations()) * size) state.SkipWithError("packets lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Arguments: the packet size, and 1 for a first byte with bit 7 set (a checksummed frame).
void BM_BTFramedSendReceive(benchmark::State& state) { framedSendReceive(state, state.range(1) ? 0xC5 : 0x45); }

void BM_BTFramedSendReceive_Baseline(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  hvx::UniqueFd a(fds[0]), b(fds[1]);
  // The read buffer is larger than the biggest packet, 1400 bytes, and the send comes before the
  // read on the same thread, so the bytes are already waiting.
  std::vector<uint8_t> out(size, 0x45), in(8192);
  for (auto _ : state) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the program.
    if (::send(a.get(), out.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
      state.SkipWithError("write failed");
      break;
    }
    benchmark::DoNotOptimize(::read(b.get(), in.data(), in.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_BTFramedSendReceive)->Args({128, 0})->Args({1400, 0})->Args({128, 1})->Args({1400, 1});
// The second argument only pairs each run with its framed twin.
BENCHMARK(BM_BTFramedSendReceive_Baseline)->Args({128, 0})->Args({1400, 0})->Args({128, 1})->Args({1400, 1});

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
