// The server's own clocks, on the test engine: a connection that never says hello is refused
// after 10 s, and the time a message carries under "e" is the server's wall clock.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "platform/push/PushCodes.h"
#include "platform/push/PushFrameCodec.h"
#include "platform/push/PushFrames.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/hvx-pushd/PushServer.h"

namespace hvx::pushd {
namespace {

// Runs a PushServer inside the test on an engine whose time the test moves, and talks to it
// through a socket pair. SetUp opens the store, loads or creates the authority from it, and hands
// one end of the pair to the server while the test keeps the other. read() lets ready work run,
// then drains the socket and decodes the frames. Member order matters: the server's pointer is
// released before the authority, store and engine declared above it.
class PushServerTimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    store_ = PushStore::open(directory_.path() / "pushd.db", &error);
    ASSERT_TRUE(store_) << error;
    authority_ = PushCertificateAuthority::loadOrCreate(*store_, &error);
    ASSERT_TRUE(authority_) << error;
    server_ = std::make_shared<PushServer>(*store_, *authority_, PushServerSettings{}, platform::Queue::main());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    peer_.reset(pair[1]);
    server_->adopt(hvx::UniqueFd(pair[0]));
  }

  // Reads what the server wrote so far, frame by frame; sets `closed` at end of stream.
  std::vector<platform::PushServerFrame> read(bool* closed) {
    // The server's pending work must run first, or its frames would not be in the socket yet.
    engine_.runReady();
    std::vector<platform::PushServerFrame> frames;
    uint8_t buffer[4096];
    for (;;) {
      // Zero means the server closed its end; a negative result just ends this read and leaves
      // `closed` as it was.
      const ssize_t n = ::recv(peer_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) *closed = true;
      if (n <= 0) break;
      reader_.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
    hvx::ValueDictionary body;
    // The reader is a member, so bytes of an incomplete frame stay in it for the next call.
    while (reader_.next(body) == platform::PushFrameReader::Status::frame) {
      if (auto frame = platform::decodePushServerFrame(body)) frames.push_back(*frame);
    }
    return frames;
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryDirectory directory_;
  std::unique_ptr<PushStore> store_;
  std::unique_ptr<PushCertificateAuthority> authority_;
  std::shared_ptr<PushServer> server_;
  hvx::UniqueFd peer_;
  platform::PushFrameReader reader_;
};

TEST_F(PushServerTimingTest, AConnectionWithoutAHelloIsRefusedAfterTenSeconds) {
  bool closed = false;
  std::vector<platform::PushServerFrame> frames = read(&closed);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<platform::PushChallengeFrame>(frames[0]));

  // At 9.5 s nothing may have been sent or closed; the further 0.5 s reaches the 10 s limit
  // exactly.
  engine_.advance(9.5);
  EXPECT_TRUE(read(&closed).empty());
  EXPECT_FALSE(closed);

  engine_.advance(0.5);
  frames = read(&closed);
  ASSERT_EQ(frames.size(), 1u);
  const auto* refused = std::get_if<platform::PushRefusedFrame>(&frames[0]);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, platform::PushCodes::kRefusedHelloTimeout);
  EXPECT_TRUE(closed);
}

TEST_F(PushServerTimingTest, AnInjectedMessageCarriesTheServerTime) {
  // The one adopted connection never says hello, so no device listens under this token and the
  // message is stored, where it can be read back.
  std::optional<hvx::Data> token = server_->registerToken();
  ASSERT_TRUE(token);
  // The quarter second appears as the final 250 of the expected value, which shows that "e" counts
  // milliseconds and keeps the fraction.
  engine_.setWallClock(platform::TestEngine::kDefaultWallClock + 0.25);
  int64_t id = 0;
  ASSERT_EQ(server_->injectPush(*token, "com.vexlo.t", {}, &id), PushServer::InjectOutcome::stored);
  std::vector<PushStore::Message> stored = store_->messagesForToken(*token);
  ASSERT_EQ(stored.size(), 1u);
  const hvx::Value* time = stored[0].message.find("e");
  ASSERT_TRUE(time);
  EXPECT_EQ(time->int64Value(), 1704067200250);  // 2024-01-01 00:00:00.25 UTC
}

}  // namespace
}  // namespace hvx::pushd
