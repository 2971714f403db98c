// Feeds arbitrary buffers, as any sub-link could hand them up, through the global link's receive
// demultiplexer, with the channels in use, the default path and the source addresses drawn from
// the input. Nothing may crash or read outside the buffer; the counters count every non-empty
// buffer.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"

namespace {

using hvx::globallink_test::sa;
using hvx::globallink_test::v4;
using hvx::globallink_test::v6;

// Packet sink for the link under test. Connection events are ignored; a negative length skips the
// read loop and then aborts, as does a packet not marked as coming from the global link.
class GlobalLinkDemuxFuzzDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    // Touch every byte handed up: the sanitizer sees any read past the packet.
    uint8_t sum = 0;
    for (int64_t i = 0; i < packet->length; ++i) sum ^= packet->data[i];
    if (packet->length < 0 || !packet->fromGlobalLink) std::abort();
    // Storing the sum gives the loop's reads a use, so they are not dropped as dead code.
    last = sum;
    return true;
  }
  uint8_t last = 0;
};

sockaddr_storage globalLinkDemuxFuzzAddress(uint8_t choice) {
  switch (choice % 4) {
    case 0: return v4("10.0.0.2", 5000);
    case 1: return v4("203.0.113.9", 3478);
    case 2: return v6("2001:db8::2", 5000);
    default: return sockaddr_storage{};
  }
}

// What one input touches, made for it and gone with it, so that what it leaves behind shows as a
// leak. The link lives on the transport thread.
struct DemuxFuzzRun {
  hvx::globallink_test::GlobalLinkFakeSubLinks subLinks;
  std::shared_ptr<hvx::globallink::HVXGlobalLink> link;
};

}  // namespace

static void globalLinkDemuxFuzzOne(DemuxFuzzRun& run, const uint8_t* data, size_t size) {
  const bool call = data[0] & 1;
  const size_t channelCount = data[1] % 5;
  hvx::globallink_test::GlobalLinkFakeSubLinks& subLinks = run.subLinks;
  auto link = run.link = hvx::globallink::HVXGlobalLink::create(std::nullopt, "6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8",
                                                     subLinks.maker());
  auto delegate = std::make_shared<GlobalLinkDemuxFuzzDelegate>();
  link->setDelegate(delegate);
  link->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{call ? 1u : 0u})}});
  for (size_t i = 0; i < channelCount; ++i) {
    uint16_t channel = 0;
    std::memcpy(&channel, data + 4 + i * 2, 2);
    HVXSimpleUInt16ListAdd(&link->channelNumberList(), channel);
    if (data[0] & 2) HVXSimpleUInt16ListAdd(&link->reallocChannelList(), channel);
  }
  // A default path and one more pair whose channel is the first listed.
  const sockaddr_storage local = v4("10.0.0.2", 5000);
  const sockaddr_storage remote = v4("203.0.113.9", 3478);
  uint16_t channel = 0;
  if (channelCount) std::memcpy(&channel, data + 4, 2);
  auto localCandidate = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      channel ? HVXStunCandidate::kTypeRelay : HVXStunCandidate::kTypeHost, channel ? 2 : 1, 0, 1400, 3, sa(local),
      sa(local));
  auto remoteCandidate = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      HVXStunCandidate::kTypeHost, 1, 0, 1400, 0, sa(remote), sa(remote));
  auto pair = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(localCandidate,
                                                                                           remoteCandidate, "s");
  pair->setChannelNumber(channel);
  link->addCandidatePair(pair);
  link->_setChannelToCandidatePairLocalAddressRemoteAddressChannelNumber(pair, sa(local), sa(remote), channel);
  if (data[0] & 4) link->_updateDefaultCandidatePair(pair);

  const size_t offset = 4 + channelCount * 2;
  const size_t headroom = data[2] % 16;
  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(headroom));
  const size_t length = std::min(size - offset, static_cast<size_t>(packet->capacity));
  std::memcpy(packet->data, data + offset, length);
  packet->length = static_cast<int64_t>(length);
  packet->localAddress = globalLinkDemuxFuzzAddress(data[3]);
  packet->remoteAddress = globalLinkDemuxFuzzAddress(data[3] >> 2);
  const bool returned = link->linkDidReceivePacketFromDeviceUniqueIDCbuuid(link->udpLink(), packet.get(), {}, {});
  if (returned != (length > 0)) std::abort();
  const uint64_t counted = link->copyLinkStatsDict().find("bytesReceived")->as<uint64_t>().value_or(0);
  if (counted != length) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 9000 || size < 4 + (data[1] % 5) * 2) return 0;
  platform::TestEngine engine;
  DemuxFuzzRun run;
  platform::transportQueue().sync([&] { globalLinkDemuxFuzzOne(run, data, size); });
  // Past every timer what arrived armed (the activity check and its no-packet time-out).
  engine.advance(60);
  platform::transportQueue().sync([&] { run.link->invalidate(); });
  engine.runReady();
  return 0;
}
