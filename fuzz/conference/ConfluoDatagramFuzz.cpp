// Feeds datagrams to the loopback conferencing engine: the readers refuse what is not exactly
// their layout, and an engine with a call starting towards one peer takes input from anywhere
// without a crash, starting or stopping that call only for what that peer may send. The input is
// a run of records, each a byte naming the sender (bit 0: the peer, else another port), a length
// byte and that many bytes of datagram, so that a hello, its answer, data and a stop can follow
// one another; a started call sends a datagram of its own, and the clock then passes every hello
// the engine repeats and its start time-out.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "platform/conference/ConfluoWire.h"
#include "platform/conference/LoopbackConfluo.h"
#include "platform/runtime/Random.h"
#include "platform/runtime/TestEngine.h"

namespace {

constexpr uint16_t kConfluoFuzzPeerPort = 40000;
constexpr uint32_t kConfluoFuzzPeerCall = 0x01020304;

class ConfluoFuzzDelegate final : public ConfluoDelegate {
 public:
  void conferenceDidStartSessionWithUserInfo(Confluo&, bool, const ConfluoUserInfo&) override { ++starts; }
  void conferenceDidStopWithCallIDError(Confluo&, uint32_t, const std::optional<HVXError>&) override { ++stops; }
  int starts = 0;
  int stops = 0;
};

// What the readers take must write back to the same bytes.
void confluoFuzzRoundTrips(std::span<const uint8_t> bytes) {
  if (const std::optional<platform::conference::ConfluoDatagram> datagram = platform::conference::decodeConfluoDatagram(bytes)) {
    if (platform::conference::encodeConfluoDatagram(*datagram) != hvx::Data(bytes.begin(), bytes.end())) std::abort();
  }
  if (const std::optional<platform::conference::ConfluoEndpoint> endpoint =
          platform::conference::decodeConfluoConnectionBlob(bytes)) {
    if ((endpoint->address >> 24) != 127 || platform::conference::encodeConfluoConnectionBlob(*endpoint) !=
                                                hvx::Data(bytes.begin(), bytes.end()))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  platform::TestEngine engine;
  // A fixed seed gives the call a fixed ID (the seeds name it), so datagrams can reach it.
  platform::Random::seed(1);
  std::shared_ptr<platform::conference::LoopbackConfluo> confluo = platform::conference::LoopbackConfluo::create();
  if (!confluo) return 0;
  auto delegate = std::make_shared<ConfluoFuzzDelegate>();
  confluo->setDelegate(delegate);
  const uint32_t call = confluo->initializeNewCall();
  hvx::ValueDictionary invite;
  invite.set("confluo-connection-blob", hvx::Value(platform::conference::encodeConfluoConnectionBlob(
                                            {INADDR_LOOPBACK, kConfluoFuzzPeerPort, kConfluoFuzzPeerCall})));
  std::optional<HVXError> error;
  if (!confluo->startConnectionWithCallID(call, invite, true, std::nullopt, false, VQCapabilities{}, &error)) std::abort();
  bool anyFromPeer = false;
  size_t at = 0;
  for (int record = 0; record < 16 && at + 2 <= size; ++record) {
    const bool fromPeer = (data[at] & 1) != 0;
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    confluoFuzzRoundTrips(bytes.subspan(at + 2, length));
    anyFromPeer = anyFromPeer || fromPeer;
    confluo->receiveDatagramForTesting(bytes.subspan(at + 2, length), INADDR_LOOPBACK,
                                       fromPeer ? kConfluoFuzzPeerPort : kConfluoFuzzPeerPort + 1);
    engine.runReady();
    at += 2 + length;
  }
  if (!anyFromPeer && (delegate->starts != 0 || delegate->stops != 0)) std::abort();
  if (delegate->starts > 1 || delegate->stops > 1) std::abort();
  if (delegate->starts == 1 && delegate->stops == 0) confluo->sendDataForCallID(hvx::Data{1, 2, 3}, call, false);
  engine.advance(platform::conference::LoopbackConfluo::kStartTimeout + 1);
  confluo->stopCallID(call);
  engine.runReady();
  return 0;
}
