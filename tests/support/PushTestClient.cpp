/*
 * Plays a device's side of the push protocol over one loopback TCP connection. connect() opens the
 * socket and keeps the nonce of the server's challenge, hello() signs that nonce with the client's
 * key, and later frames go out through sendFrame(). Incoming bytes take one path: readSome() feeds
 * them to the frame reader and queues each decoded frame, and waits then pick frames out of that
 * queue by type. connect() must come before hello(), since the nonce belongs to the connection.
 */
#include "tests/support/PushTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/push/PushChallenge.h"
#include "platform/push/PushFrameLimits.h"

namespace hvx::test {

PushTestClient::PushTestClient()
    : PushTestClient(hvx::crypto::generateCurveKey(hvx::crypto::CurveKeyType::ed25519).value()) {}

PushTestClient::PushTestClient(hvx::crypto::KeyRef key) : key_(std::move(key)) {
  publicKey_ = hvx::crypto::rawPublicKeyBytes(key_).value();
}

// Starts from a clean connection state, so one client can connect again and again. The token and
// certificate of an earlier welcome survive, which lets a test claim its old token on the new
// connection.
bool PushTestClient::connect(uint16_t port) {
  disconnect();
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd_ || ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  std::optional<platform::PushChallengeFrame> challenge = waitFor<platform::PushChallengeFrame>();
  if (!challenge) return false;
  nonce_ = challenge->nonce;
  return true;
}

// The reader is replaced along with the socket, because half a frame left from the old stream
// would otherwise be joined to the first bytes of the next one. Ids start again at 1.
void PushTestClient::disconnect() {
  fd_.reset();
  reader_ = platform::PushFrameReader();
  queued_.clear();
  closed_ = false;
  refused_.reset();
  nextId_ = 1;
}

std::optional<platform::PushWelcomeFrame> PushTestClient::hello(std::optional<hvx::Data> claimedToken,
                                                                bool corruptSignature) {
  std::optional<hvx::Data> signature = platform::signPushChallenge(key_, nonce_);
  if (!signature) return std::nullopt;
  // Flips one bit and keeps the length, so a first byte of 0xA4 goes out as 0xA5 and the frame
  // still encodes normally.
  if (corruptSignature) (*signature)[0] ^= 0x01;
  platform::PushHelloFrame hello{platform::PushFrameLimits::kProtocolVersion, publicKey_, *signature,
                                 std::move(claimedToken)};
  if (!sendFrame(hello)) return std::nullopt;
  for (WaitBudget budget; budget.left();) {
    if (auto welcome = takeQueued<platform::PushWelcomeFrame>()) {
      token_ = welcome->token;
      certificate_ = welcome->certificate;
      return welcome;
    }
    if (auto refusal = takeQueued<platform::PushRefusedFrame>()) {
      refused_ = refusal;
      return std::nullopt;
    }
    if (!budget.spend(readSome()) && queued_.empty()) return std::nullopt;
  }
  return std::nullopt;
}

bool PushTestClient::connectAndHello(uint16_t port, std::optional<hvx::Data> claimedToken) {
  return connect(port) && hello(std::move(claimedToken)).has_value();
}

bool PushTestClient::sendBytes(std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (fd_ && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole test process. A short write just moves `sent` on for the next round.
    const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_.valid();
}

bool PushTestClient::sendFrame(const platform::PushClientFrame& frame) {
  std::optional<hvx::Data> bytes = platform::encodePushFrame(platform::pushFrameDictionary(frame));
  return bytes && sendBytes(*bytes);
}

bool PushTestClient::publish(std::vector<std::string> topics) {
  return sendFrame(platform::PushTopicsFrame{std::move(topics)});
}

// The id is returned even when sending failed. It comes from the counter that sync() also uses:
// after a connect, a send gets 1 and a following sync pings with 2.
uint64_t PushTestClient::send(const std::string& topic, int64_t command, hvx::ValueDictionary body) {
  const uint64_t id = nextId_++;
  sendFrame(platform::PushSendFrame{id, topic, command, std::move(body)});
  return id;
}

bool PushTestClient::ack(uint64_t id) { return sendFrame(platform::PushAckFrame{id}); }

bool PushTestClient::sync() {
  const auto id = static_cast<int64_t>(nextId_++);
  if (!sendFrame(platform::PushPingFrame{id})) return false;
  // Matching on the id keeps a pong to some other ping from ending this wait early.
  return waitFor<platform::PushPongFrame>([id](const platform::PushPongFrame& pong) { return pong.id == id; })
      .has_value();
}

bool PushTestClient::waitForClose() {
  for (WaitBudget budget; budget.left() && budget.spend(readSome());) {
  }
  // Only an end or error of the socket sets closed_. A frame that does not decode also stops the
  // loop, but then the result is false.
  return closed_;
}

PushTestClient::ReadOutcome PushTestClient::readSome() {
  if (!fd_ || closed_) return ReadOutcome::ended;
  pollfd p{fd_.get(), POLLIN, 0};
  // A poll that fails counts as idle too, so it uses up the wait's budget.
  if (::poll(&p, 1, 100) <= 0) return ReadOutcome::idle;
  uint8_t buffer[65536];
  const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
  if (n <= 0) {
    closed_ = true;
    return ReadOutcome::ended;
  }
  reader_.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
  // One recv can bring several frames or only part of one. Whole frames are queued here, and a
  // remainder stays in the reader until more bytes come. Frames ahead of a malformed one are
  // already queued when the loop returns.
  for (;;) {
    hvx::ValueDictionary body;
    const platform::PushFrameReader::Status status = reader_.next(body);
    if (status == platform::PushFrameReader::Status::needMore) return ReadOutcome::read;
    if (status == platform::PushFrameReader::Status::malformed) return ReadOutcome::ended;
    std::optional<platform::PushServerFrame> frame = platform::decodePushServerFrame(body);
    if (!frame) return ReadOutcome::ended;
    queued_.push_back(std::move(*frame));
  }
}

}  // namespace hvx::test
