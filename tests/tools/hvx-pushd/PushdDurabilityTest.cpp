// kill -9 of hvx-pushd loses nothing it accepted.
#include <gtest/gtest.h>

#include "tests/tools/hvx-pushd/PushdFixture.h"

namespace hvx::test {
namespace {

// Stops the server in two ways, by kill -9 and by an orderly terminate, and starts it again to see
// what it kept. Accepted and injected messages, device tokens, the CA certificate and the admin
// token must all come back unchanged.
class PushdDurabilityTest : public PushdTest {};

TEST_F(PushdDurabilityTest, EveryAcceptedMessageSurvivesAKillUnderTheSameToken) {
  std::unique_ptr<PushTestClient> sender = device();
  std::unique_ptr<PushTestClient> away = awayDevice();
  const hvx::Data token = away->token();
  constexpr uint8_t kMessages = 5;
  for (uint8_t n = 1; n <= kMessages; ++n) {
    const uint64_t id = sender->send(kTopic, kMessageCommand, messageTo(token, {n}));
    // The accepted frame is the server's promise to keep the message, so the test waits for the
    // one with this id before it goes on to the kill.
    ASSERT_TRUE(sender->waitFor<platform::PushAcceptedFrame>(
        [id](const platform::PushAcceptedFrame& accepted) { return accepted.id == id; }));
  }
  // Payload 6 continues the sequence 1 to 5, so one comparison checks both completeness and order.
  std::optional<int64_t> injected = server().inject(token, kTopic, {{"P", hvx::Data{kMessages + 1}}});
  ASSERT_TRUE(injected);

  server().kill9();
  ASSERT_TRUE(server().start());

  // A fresh client with only the old key shows that the token comes from what the server stored,
  // not from client state.
  PushTestClient back(away->key());
  ASSERT_TRUE(back.connectAndHello(server().pushPort()));
  EXPECT_EQ(back.token(), token);
  ASSERT_TRUE(back.publish({kTopic}));
  ASSERT_TRUE(back.waitFor<platform::PushPendingFrame>());
  back.send(kTopic, kStorageRequestCommand, {});
  std::vector<uint8_t> payloads;
  // The bound is inclusive: six rounds for five sends and one injection.
  for (int n = 0; n <= kMessages; ++n) {
    std::optional<platform::PushMessageFrame> push = back.waitFor<platform::PushMessageFrame>();
    ASSERT_TRUE(push) << "message " << n;
    payloads.push_back(valueAt<hvx::Data>(push->message, "P").value_or(hvx::Data{0}).at(0));
  }
  EXPECT_EQ(payloads, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(PushdDurabilityTest, TheCAAndTheAdminTokenAreKeptAcrossRestarts) {
  const std::vector<uint8_t> certificate = readFile(server().caCertificateFile());
  const std::vector<uint8_t> adminToken = readFile(server().stateDirectory() / "admin-token");
  std::unique_ptr<PushTestClient> client = device({});
  EXPECT_EQ(server().terminate(), 0);
  ASSERT_TRUE(server().start());
  EXPECT_EQ(readFile(server().caCertificateFile()), certificate);
  EXPECT_EQ(readFile(server().stateDirectory() / "admin-token"), adminToken);
  EXPECT_TRUE(server().device(client->token()));
}

}  // namespace
}  // namespace hvx::test
