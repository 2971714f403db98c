// Feeds arbitrary STUN messages to a global link's incoming STUN dispatch while one relay pair
// waits for its allocbind answer and, optionally, a direct check pair runs its binding check:
// the input may carry either outstanding transaction ID and the cookie (patched in), and the
// pair may take answers unsigned. Nothing may crash, read outside the buffer, run more than one
// binding check per check pair or leave a request the link no longer tracks.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "fuzz/globallink/GlobalLinkFuzzRelayPair.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"

namespace {

using hvx::globallink_test::sa;
using hvx::globallink_test::v4;

// What one input touches, made for it and gone with it, so that what it leaves behind shows as a
// leak. The link lives on the transport thread.
struct StunDispatchFuzzRun {
  hvx::globallink_test::GlobalLinkFakeSubLinks fakes;
  std::shared_ptr<hvx::globallink::HVXGlobalLink> link;
};

}  // namespace

static void globalLinkStunDispatchFuzzOne(StunDispatchFuzzRun& run, const uint8_t* data, size_t size) {
  const uint8_t flags = data[0];
  hvx::globallink_test::GlobalLinkFakeSubLinks& fakes = run.fakes;
  auto link = run.link = hvx::globallink::HVXGlobalLink::create(std::nullopt, "6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8",
                                                     hvx::globallink_fuzz::oneIPv4InterfaceMaker(fakes));
  link->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{flags & 1u})}});
  const hvx::ValueDictionary info = hvx::globallink_fuzz::oneRelaySessionInfo((flags & 2) != 0);
  link->connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler({info, {}}, nullptr, nullptr, {});
  if (link->candidatePairs().size() != 1 || fakes.udp->sent.size() != 1) std::abort();
  const std::shared_ptr<HVXStunCandidatePair> pair = link->candidatePairs().front().second;
  if (flags & 4) pair->setRelaySessionKey(std::nullopt);
  if (flags & 8) {
    pair->setChannelNumber(htons(0x4001));
    link->_setChannelToCandidatePairLocalAddressRemoteAddressChannelNumber(pair, pair->local()->address(),
                                                                         pair->remote()->external(), htons(0x4001));
  }

  // A direct check pair from the same local address to the peer at 10.0.0.3:6000.
  const sockaddr_storage peer = v4("10.0.0.3", 6000);
  if (flags & 32) {
    auto local = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        HVXStunCandidate::kTypeHost, kHVXStunTransportUDP, 0, 1450, 1, pair->local()->address(),
        pair->local()->address());
    auto remote = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        HVXStunCandidate::kTypeHost, kHVXStunTransportUDP, 0, 1450, -1, sa(peer), sa(peer));
    link->_addCandidateIsRemoteCandidate(local, false);
    if (link->_addCandidateIsRemoteCandidate(remote, true)) link->_addStunCheckPairIsRemoteCandidate(remote, true);
    if (link->stunCheckPairCount() != 1 || fakes.udp->sent.size() != 2) std::abort();
  }

  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(0));
  const size_t length = std::min(size - 1, static_cast<size_t>(packet->capacity));
  std::memcpy(packet->data, data + 1, length);
  if (length >= 20 && (flags & 16)) {
    const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    std::memcpy(packet->data + 4, cookie, 4);
    const bool binding = (flags & 32) && (flags & 64);
    const std::vector<uint8_t>& request = fakes.udp->sent[binding ? 1 : 0];
    std::memcpy(packet->data + 8, request.data() + 8, 12);
  }
  packet->length = static_cast<int64_t>(length);
  std::memcpy(&packet->localAddress, pair->local()->address(), sizeof packet->localAddress);
  if (flags & 64) {
    std::memcpy(&packet->remoteAddress, &peer, sizeof packet->remoteAddress);
  } else {
    std::memcpy(&packet->remoteAddress, pair->remote()->external(), sizeof packet->remoteAddress);
  }
  link->_processStunPacketFromDeviceUniqueIDCbuuidArrivalTime(packet.get(), std::nullopt, std::nullopt, 1.0);
  // The allocbind and at most one binding check per check pair.
  if (link->outstandingStunRequestCount() > 1 + link->stunCheckPairCount()) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 2000) return 0;
  platform::TestEngine engine;
  StunDispatchFuzzRun run;
  platform::transportQueue().sync([&] { globalLinkStunDispatchFuzzOne(run, data, size); });
  // Past every timer the answer armed: the requests' resends and time-outs, the binding checks,
  // the session-connected wait.
  engine.advance(60);
  platform::transportQueue().sync([&] {
    run.link->invalidate();
    if (run.link->outstandingStunRequestCount() != 0) std::abort();
  });
  engine.runReady();
  return 0;
}
