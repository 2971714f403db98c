// Whole byte strings over a client's socket: one per message on a sequenced-packet socket, framed
// on a stream socket however the bytes arrive, and the end of the connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/basesocketpair/HVXBaseSocketPairConnection.h"
#include "platform/runtime/TestEngine.h"

namespace {

// Records what the connection reports so that tests can wait on it. Closes are counted rather than
// flagged, and bytes are copied because data is only a reference for the length of the call.
class BaseSocketPairTestDelegate final : public HVXBaseSocketPairConnectionDelegate {
 public:
  void connectionDidReceiveData(const std::shared_ptr<HVXBaseSocketPairConnection>&, const hvx::Data& data) override {
    received.push_back(data);
  }
  void connectionDidClose(const std::shared_ptr<HVXBaseSocketPairConnection>&) override { ++closed; }
  std::vector<hvx::Data> received;
  int closed = 0;
};

class BaseSocketPairConnectionTest : public ::testing::Test {
 protected:
  // Gives pair[1] to the connection and keeps pair[0] as the raw far end. Callbacks are directed
  // to the main queue, so tests run engine_ until the delegate has what they expect.
  void open(int type) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair), 0);
    peer_ = pair[0];
    connection_ = HVXBaseSocketPairConnection::initWithSocketQueueDelegate(pair[1], platform::Queue::main(), delegate_);
    ASSERT_NE(connection_, nullptr);
  }
  void TearDown() override {
    connection_.reset();
    if (peer_ >= 0) ::close(peer_);
  }
  void writePeer(const hvx::Data& bytes) {
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Builds the stream framing by hand: four zero bytes, the body length as four big-endian bytes,
  // then the body. A body of {1, 2, 3} becomes 0 0 0 0 0 0 0 3 1 2 3.
  static hvx::Data framed(const hvx::Data& body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    hvx::Data out{0, 0, 0, 0, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                  static_cast<uint8_t>(n)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // Declared first, so the engine is built before the connection and destroyed after it.
  platform::TestEngine engine_;
  std::shared_ptr<BaseSocketPairTestDelegate> delegate_ = std::make_shared<BaseSocketPairTestDelegate>();
  std::shared_ptr<HVXBaseSocketPairConnection> connection_;
  int peer_ = -1;
};

}  // namespace

TEST_F(BaseSocketPairConnectionTest, EachPacketIsOneByteStringBothWays) {
  open(SOCK_SEQPACKET);
  writePeer({1, 2, 3});
  writePeer({4});
  ASSERT_TRUE(engine_.runUntil([this] { return delegate_->received.size() == 2; }, 5));
  // The socket keeps message boundaries, so packets carry no length header.
  EXPECT_EQ(delegate_->received, (std::vector<hvx::Data>{{1, 2, 3}, {4}}));
  ASSERT_TRUE(connection_->sendData({9, 8}));
  uint8_t buffer[16];
  EXPECT_EQ(::recv(peer_, buffer, sizeof buffer, 0), 2);
  EXPECT_FALSE(connection_->sendData(hvx::Data(HVXBaseSocketPairConnection::kMaxBodyLength + 1)));
}

TEST_F(BaseSocketPairConnectionTest, AStreamIsCutIntoFramesHoweverItArrives) {
  open(SOCK_STREAM);
  // The first frame takes 8 + 3 = 11 bytes, so a cut at 15 leaves 4 of the second header's 8 bytes
  // in the first write. The connection must keep that partial header until the rest arrives.
  hvx::Data stream = framed({1, 2, 3});
  const hvx::Data second = framed(hvx::Data(3000, 0x5A));
  stream.insert(stream.end(), second.begin(), second.end());
  // The first frame and half the second's header, then the rest.
  writePeer(hvx::Data(stream.begin(), stream.begin() + 15));
  engine_.runUntil([this] { return delegate_->received.size() == 1; }, 5);
  ASSERT_EQ(delegate_->received.size(), 1u);
  writePeer(hvx::Data(stream.begin() + 15, stream.end()));
  ASSERT_TRUE(engine_.runUntil([this] { return delegate_->received.size() == 2; }, 5));
  EXPECT_EQ(delegate_->received[1], hvx::Data(3000, 0x5A));

  ASSERT_TRUE(connection_->sendData({7, 7}));
  uint8_t buffer[16];
  // Eight header bytes and two of body.
  ASSERT_EQ(::recv(peer_, buffer, sizeof buffer, 0), 10);
  EXPECT_EQ(hvx::Data(buffer, buffer + 10), framed({7, 7}));
}

TEST_F(BaseSocketPairConnectionTest, AnOversizedFrameOrThePeersCloseEndsTheConnection) {
  for (const bool oversized : {true, false}) {
    SCOPED_TRACE(oversized ? "oversized" : "closed");
    // Both rounds share one delegate, so the count from the first must be cleared before the wait
    // for exactly 1.
    delegate_->closed = 0;
    open(SOCK_STREAM);
    if (oversized) {
      // Only the header is sent, so the announced length alone must end the connection, without
      // waiting for a body.
      writePeer({0, 0, 0, 0, 0x00, 0x01, 0x00, 0x01});  // 65537 bytes announced
    } else {
      ::close(peer_);
      // Marks the descriptor as closed so that neither the cleanup below nor TearDown closes the
      // number again.
      peer_ = -1;
    }
    ASSERT_TRUE(engine_.runUntil([this] { return delegate_->closed == 1; }, 5));
    EXPECT_FALSE(connection_->isConnected());
    EXPECT_FALSE(connection_->sendData({1}));
    connection_.reset();
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }
}
