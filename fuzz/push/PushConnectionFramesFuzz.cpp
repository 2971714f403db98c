// Feeds arbitrary bytes, as a push server could send them, into the daemon's push connection
// (and the push handler that uses it) over a socket pair on the test engine: the challenge, the
// welcome (its message sizes among them), pushes, notices and the answers to a send the device
// has open. The first byte picks the write size, so frames split across reads are covered; an
// input is written in at most 64 writes (a byte at a time, each a read and a turn of the engine,
// had cost most of the run).
// Whatever arrives, the connection must neither crash nor leak, its message sizes stay ones a
// frame can carry, and a send it had open ends exactly once.
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/push/PushFrameLimits.h"
#include "platform/push/PushIdentityStore.h"
#include "platform/push/VPSConnection.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"

namespace {

class Listener : public HVXPushHandlerDelegate {};

void drain(int fd) {
  uint8_t buffer[65536];
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ++data;
  --size;
  const size_t chunk = std::max<size_t>(1 + static_cast<size_t>(data[-1]) * 16, (size + 63) / 64);
  static const hvx::crypto::KeyRef key = hvx::crypto::generateCurveKey(hvx::crypto::CurveKeyType::ed25519).value();

  platform::TestEngine engine;
  auto store = std::make_shared<platform::MemoryPushIdentityStore>();
  store->saveKey(key);
  hvx::UniqueFd peer;
  auto connection = VPSConnection::create(
      [&peer](std::string*) {
        int pair[2];
        if (peer || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
          return hvx::UniqueFd();  // one connection per input
        }
        peer.reset(pair[1]);
        return hvx::UniqueFd(pair[0]);
      },
      "fuzz", store, platform::Queue::main());
  auto handler = std::make_shared<HVXPushHandler>("com.vexlo.fuzz.vps");
  auto listener = std::make_shared<Listener>();
  handler->useConnection(connection);
  handler->addListenerTopicsCommandsQueue(listener, {"com.vexlo.fuzz"}, {100}, platform::Queue::main());
  connection->start();
  engine.runReady();
  if (!peer) std::abort();

  int finished = 0;
  bool sent = false;
  for (size_t at = 0; at < size; at += chunk) {
    const size_t length = std::min(chunk, size - at);
    if (::send(peer.get(), data + at, length, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(length)) break;
    engine.runReady();
    drain(peer.get());
    // Whatever sizes a welcome named, the ones the sends are cut to are sizes a frame can carry.
    for (int64_t limit : {connection->maxMessageSize(), connection->maxLargeMessageSize()}) {
      if (limit < 1 || limit > int64_t{platform::PushFrameLimits::kMaxBodyLength}) std::abort();
    }
    if (!sent && connection->isConnected()) {
      VPSSendHandlers handlers;
      handlers.onFinished = [&finished](const VPSSendOutcome&) { ++finished; };
      connection->sendCommand("com.vexlo.fuzz", 100, {{"t", hvx::Data(32, 7)}}, std::move(handlers));
      sent = true;
      engine.runReady();
    }
  }
  // Past the keep-alive, its time-out, the hand-shake time-out and a reconnection's wait: the
  // connection ends on its own, and a send it had open with it.
  engine.advance(VPSConnection::kKeepAliveInterval + VPSConnection::kKeepAliveTimeout + VPSConnection::kHandshakeTimeout +
                 61);
  drain(peer.get());
  connection->stop();
  engine.runReady();
  if (sent && finished != 1) std::abort();
  return 0;
}
