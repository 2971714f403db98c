// Feeds arbitrary datagrams to the Trexa link's receive path: channel data, STUN answers of any
// type and anything else, from its relay server or from another address, before or after a bind
// answer made the channel-data header. Byte 0: bit 0 binds first (the answer carries the ID in
// byte 1), bit 1 sends from another address, bit 2 puts the STUN cookie and the transaction ID
// of the link's last request into the datagram's bytes 4-19 (which the mutator cannot guess),
// bit 3 asks to disconnect first (an unbind request is then the last); the rest is the
// datagram. Afterwards the clock passes every resend and give-up. Nothing may crash, and nothing
// handed up is longer than what arrived.
#include <cstring>

#include "HVXAgent/relay/trexa/HVXTrexaLink.h"
#include "fuzz/relay/RelayLinksFuzzSocket.h"
#include "platform/runtime/TestEngine.h"
#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"

namespace {

using hvx::fuzz::relay::RelayLinksFuzzDelegate;
using hvx::fuzz::relay::RelayLinksFuzzSocket;
using hvx::fuzz::relay::relayLinksFuzzAddress;

hvx::Data trexaFuzzBindAnswer(const hvx::Data& request, uint16_t internalID) {
  HVXStunMessage sent(0);
  if (!sent.readInputLengthInternal(request.data(), static_cast<int32_t>(request.size()), false)) return {};
  HVXStunMessage answer(hvx::relay::HVXTrexaLink::kBindSuccess);
  hvx::Data bytes(256);
  int32_t length = 0;
  const hvx::ValueDictionary attributes{
      {HVXStunMessageTransactionIDKey, hvx::Data(sent.transactionID()->begin(), sent.transactionID()->end())},
      {HVXStunAttributeTXInternalRelaySessionIDKey, int64_t{internalID}}};
  if (!answer.trexaStunMessageToBufferOutputLengthStunMessageDictionary(bytes, &length, hvx::Value(attributes))) return {};
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  platform::TestEngine engine;
  const sockaddr_in server = relayLinksFuzzAddress("127.0.0.1", 3478);
  const sockaddr_in stranger = relayLinksFuzzAddress("127.0.0.2", 3478);
  auto socket = std::make_shared<RelayLinksFuzzSocket>();
  auto delegate = std::make_shared<RelayLinksFuzzDelegate>();
  auto link = hvx::relay::HVXTrexaLink::initWithDeviceUniqueIDCbuuid(
      [socket](const auto&, const auto&) -> std::shared_ptr<HVXRelayUDPSubLink> { return socket; }, "device", "peer");
  link->setDelegate(delegate);
  const uint8_t ip[4] = {127, 0, 0, 1};
  link->connectWithSessionInfoCompletionHandler(
      {{"txip", hvx::Data(ip, ip + 4)}, {"txp", int64_t{3478}}, {"txst", hvx::Data(8, 0x11)}}, nullptr);
  engine.runReady();
  if (data[0] & 1) {
    const hvx::Data answer = trexaFuzzBindAnswer(socket->last, data[1]);
    socket->deliver(answer.data(), answer.size(), server);
  }
  if (data[0] & 8) {
    link->disconnectWithCompletionHandler(nullptr);
    engine.runReady();
  }
  hvx::Data datagram(data + 1, data + size);
  if ((data[0] & 4) && datagram.size() >= 20 && socket->last.size() >= 20) {
    std::memcpy(datagram.data() + 4, socket->last.data() + 4, 16);
  }
  delegate->arrived = datagram.size();
  socket->deliver(datagram.data(), datagram.size(), (data[0] & 2) ? stranger : server);
  engine.runReady();
  engine.advance(hvx::relay::HVXTrexaLink::kGiveUpSeconds + 2);
  link->invalidate();
  engine.runReady();
  return 0;
}
