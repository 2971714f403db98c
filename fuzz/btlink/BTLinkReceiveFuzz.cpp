// Feeds arbitrary bytes, as a Bluetooth classic peer could send them, into a link's receive
// path over a socket pair, cut at read boundaries the input chooses (each chunk is written and
// then read by one readable event). Every delivered packet must lie inside the receive buffer
// and hold at most 8190 bytes; once the link tells the peer of corruption (the frame 01 44), the
// stream is drained (in that readable event or the next) and nothing is delivered meanwhile.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/btclassic/HVXBTLink.h"
#include "platform/base/UniqueFd.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/SocketPairBluetoothPipe.h"

namespace {

class BTFuzzChecker final : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    const uint8_t* end = packet->storage + sizeof packet->storage;
    if (packet->length <= 0 || packet->length > 8190) std::abort();
    if (packet->data < packet->storage || packet->data + packet->length > end) std::abort();
    volatile uint8_t touch = 0;
    for (int64_t i = 0; i < packet->length; ++i) touch = touch ^ packet->data[i];  // ASan checks every byte
    ++delivered;
    // A packet starting 0xEE is one the receiver cannot decode: corruption.
    return packet->data[0] != 0xEE;
  }
  uint64_t delivered = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the read sizes: 1 to 16384 bytes.
  const size_t chunk = 1 + ((static_cast<size_t>(data[0]) << 8 | data[1]) & 0x3FFF);
  data += 2;
  size -= 2;

  platform::TestEngine engine;
  auto pipe = hvx::test::SocketPairPipe::make();
  if (!pipe) return 0;
  hvx::UniqueFd peer = std::move(pipe->other);
  const int big = 1 << 20;
  ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  auto link = hvx::links::HVXBTLink::initWithPipeUseCordrelChannelWithDeviceUniqueIDCbuuid(
      pipe, false, std::nullopt, std::nullopt);
  if (!link) std::abort();
  auto checker = std::make_shared<BTFuzzChecker>();
  link->setDelegate(checker);
  link->_processOutgoingPacket();  // Connected, so the corruption command can go out

  for (size_t at = 0; at < size && link->isChannelOpen(); at += chunk) {
    const size_t take = std::min(chunk, size - at);
    size_t written = 0;
    while (written < take) {
      const ssize_t n = ::send(peer.get(), data + at + written, take - written, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    // Reading until a read would block: what one readable event and its repeats take.
    for (int events = 0; events < 64 && link->isChannelOpen(); ++events) {
      const uint64_t before = checker->delivered;
      link->_processIncomingPacket();
      uint8_t told[64];
      const ssize_t got = ::recv(peer.get(), told, sizeof told, MSG_DONTWAIT);
      if (got > 0) {
        // The peer heard of corruption: unless the event drained already, the next one drains,
        // delivers nothing and ends the drain.
        if (got % 2 != 0 || told[0] != 0x01 || told[1] != 0x44) std::abort();
        if (link->isResyncing()) {
          const uint64_t atCorruption = checker->delivered;
          link->_processIncomingPacket();
          if (checker->delivered != atCorruption || (link->isChannelOpen() && link->isResyncing())) std::abort();
        }
      } else if (checker->delivered == before) {
        break;
      }
    }
  }
  return 0;
}
