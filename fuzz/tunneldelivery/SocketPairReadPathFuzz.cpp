// Writes arbitrary bytes, as the paired device could send them, into a socket-pair connection's
// socket: frames, fragments and OTR envelopes, which a fake decryption opens by handing back
// their payload. The first byte sets the size of each write. Whatever arrives, the connection
// ends its session at most once and keeps its partial fragment sets within their bounds (the
// allocator limit of the run catches a buffer sized from a peer's length).
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairConnection.h"
#include "platform/runtime/TestEngine.h"

namespace {

class ReadPathFuzzDelegate : public HVXSocketPairConnectionDelegate {
 public:
  void connectionDidClose(const std::shared_ptr<HVXSocketPairConnection>&) override { ++closes; }
  int closes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  platform::TestEngine engine;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  for (int fd : fds) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  auto delegate = std::make_shared<ReadPathFuzzDelegate>();
  auto connection = HVXSocketPairConnection::initWithSocketQueueDelegatePriorityConnectionID(
      fds[0], platform::Queue::serial("fuzz.socketpair"), delegate, 200, std::nullopt);
  connection->setOTREncryptionBlockDecryptionBlock(
      nullptr, [](const std::shared_ptr<HVXSocketPairMessage>& m) { return std::optional<hvx::Data>(m->data()); });
  connection->start();
  const size_t chunk = static_cast<size_t>(data[0]) * 64 + 1;
  for (size_t offset = 1; offset < size && delegate->closes == 0; offset += chunk) {
    const size_t length = std::min(chunk, size - offset);
    if (::send(fds[1], data + offset, length, MSG_NOSIGNAL) < 0) break;
    engine.runUntil(
        [&] {
          int pending = 0;
          ::ioctl(fds[1], SIOCOUTQ, &pending);
          return pending == 0 || delegate->closes > 0;
        },
        5.0);
  }
  engine.runReady();
  if (delegate->closes > 1) std::abort();
  connection.reset();
  engine.runReady();
  ::close(fds[1]);
  return 0;
}
