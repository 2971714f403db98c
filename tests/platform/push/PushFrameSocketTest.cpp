// The frame socket both push peers use, against a peer that writes frames and reads nothing
// back for a while: its answers wait without holding up what it reads, and only a backlog past
// the limit ends the connection.
#include "platform/push/PushFrameSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/TestEngine.h"

namespace {

using platform::PushFrameSocket;

constexpr int kFrames = 200;
constexpr size_t kAnswerPadding = size_t{32} << 10;
constexpr double kWait = 5;

hvx::Data frame(int64_t id, size_t padding = 0) {
  hvx::ValueDictionary body{{"kind", "ping"}, {"id", id}};
  if (padding > 0) body.set("padding", hvx::Data(padding, 0x5a));
  return platform::encodePushFrame(body).value();
}

class PushFrameSocketTest : public ::testing::Test {
 protected:
  PushFrameSocketTest() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return;
    ours_ = hvx::UniqueFd(fds[0]);
    peer_ = hvx::UniqueFd(fds[1]);
    // Small buffers: the answers back up after a few frames.
    const int small = 16 << 10;
    ::setsockopt(ours_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(peer_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }

  // Starts our side; every frame it reads is answered with a frame of the same id, padded.
  void startAnswering() {
    PushFrameSocket::Handlers handlers;
    handlers.onFrame = [this](uint64_t, const hvx::ValueDictionary& body, size_t) {
      const int64_t id = hvx::Value(body).get<int64_t>("id").value_or(-1);
      received_.push_back(id);
      socket_->send(frame(id, kAnswerPadding));
    };
    handlers.onClosed = [this](uint64_t, const std::string& reason) { closedBecause_.push_back(reason); };
    socket_ = PushFrameSocket::start(std::move(ours_), 1, platform::Queue::main(), std::move(handlers));
  }

  // What the peer can read now, as frame ids.
  std::vector<int64_t> peerReads() {
    std::vector<int64_t> ids;
    uint8_t buffer[64 << 10];
    for (ssize_t n; (n = ::recv(peer_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      peerReader_.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
    hvx::ValueDictionary body;
    while (peerReader_.next(body) == platform::PushFrameReader::Status::frame) {
      ids.push_back(hvx::Value(body).get<int64_t>("id").value_or(-1));
    }
    return ids;
  }

  platform::TestEngine engine_;
  hvx::UniqueFd ours_;
  hvx::UniqueFd peer_;
  std::shared_ptr<PushFrameSocket> socket_;
  std::vector<int64_t> received_;
  std::vector<std::string> closedBecause_;
  platform::PushFrameReader peerReader_;
};

TEST_F(PushFrameSocketTest, ReadsOnWhileItsAnswersWaitForThePeer) {
  ASSERT_TRUE(peer_);
  startAnswering();
  ASSERT_TRUE(socket_);
  // One frame at a time, each read on its own, while far more answers than the socket buffers
  // hold wait to be written.
  for (int id = 1; id <= kFrames; ++id) {
    const hvx::Data one = frame(id);
    ASSERT_EQ(::send(peer_.get(), one.data(), one.size(), MSG_NOSIGNAL), static_cast<ssize_t>(one.size()));
    ASSERT_TRUE(engine_.runUntil([&] { return received_.size() == static_cast<size_t>(id); }, kWait))
        << "frame " << id << " was not read";
  }
  EXPECT_TRUE(socket_->isOpen());
  EXPECT_TRUE(closedBecause_.empty());

  // The peer reads at last: every answer comes, in order.
  std::vector<int64_t> answers;
  for (int turn = 0; turn < 10000 && answers.size() < kFrames; ++turn) {
    engine_.runReady();
    for (int64_t id : peerReads()) answers.push_back(id);
  }
  std::vector<int64_t> expected;
  for (int id = 1; id <= kFrames; ++id) expected.push_back(id);
  EXPECT_EQ(answers, expected);
  EXPECT_TRUE(socket_->isOpen());
}

TEST_F(PushFrameSocketTest, APeerThatLetsTooMuchPileUpIsDisconnected) {
  ASSERT_TRUE(peer_);
  startAnswering();
  ASSERT_TRUE(socket_);
  const hvx::Data big = frame(0, size_t{64} << 10);
  const size_t most = PushFrameSocket::kMaxQueuedBytes / big.size() + 16;  // the buffers' share beside it
  size_t taken = 0;
  while (taken < most && socket_->send(big)) ++taken;
  EXPECT_FALSE(socket_->isOpen());
  EXPECT_EQ(closedBecause_, std::vector<std::string>{"the peer does not read its frames"});
  EXPECT_GE(taken, PushFrameSocket::kMaxQueuedBytes / big.size() - 1) << "the backlog may reach the limit";
  EXPECT_FALSE(socket_->send(big)) << "closed";
  EXPECT_EQ(closedBecause_.size(), 1u);
}

}  // namespace
