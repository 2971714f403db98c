/*
 * Runs the blocking client against a listener in the same process. The listener doubles the number
 * n of a message in its reply and then sends a separate event, unless the message asks to be
 * ignored. The tests build on that order: a reply is awaited first, the event is fetched
 * afterwards, and an event left unread is still there once the connection has ended.
 */
#include "platform/client/BlockingServiceConnection.h"

#include <gtest/gtest.h>

#include "platform/ipc/QLBrask.h"
#include "platform/ipc/QLBraskDictionary.h"
#include "tests/platform/ipc/IpcServerFixture.h"

namespace hvxtest {
namespace {

class BlockingServiceConnectionTest : public IpcServerFixture {
 protected:
  void SetUp() override {
    IpcServerFixture::SetUp();
    credentials_->setFallback(tokenFor(3001, 1, "/usr/bin/tool"));
    listen();
    onMessage = [](const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event) {
      // With no reply and no event, the client's wait can end only by its time bound.
      if (QLGetBraskBoolFromDictionary(event.message->body(), "ignore")) return;
      std::optional<platform::IpcMessage> reply = QLBraskCreateReply(*event.message);
      reply->body().set("answer", hvx::Value(QLGetBraskIntFromDictionary(event.message->body(), "n") * 2));
      connection->sendReply(std::move(*reply));
      platform::IpcMessage notice = messageWith("notice", hvx::Value("sent"));
      // Marks the message as an event, so the client hands it out from nextEvent and not as the
      // answer to a request.
      notice.setKind(platform::FrameKind::event);
      connection->send(std::move(notice));
    };
  }
};

TEST_F(BlockingServiceConnectionTest, WaitsForTheReplyAndThenTheEvent) {
  std::string error;
  auto client = hvx::client::BlockingServiceConnection::connect(kEndpoint, &error);
  ASSERT_TRUE(client) << error;
  platform::IpcReply reply = client->sendWithReply(messageWith("n", hvx::Value(21)), 5);
  ASSERT_TRUE(reply) << reply.error;
  EXPECT_EQ(QLGetBraskIntFromDictionary(reply.message->body(), "answer"), 42);
  std::optional<platform::IpcMessage> event = client->nextEvent(5, &error);
  ASSERT_TRUE(event) << error;
  EXPECT_EQ(QLGetBraskStringFromDictionary(event->body(), "notice"), "sent");
  // The listener runs in this test's own process, hence the comparison with getpid().
  EXPECT_EQ(client->endpointToken().pid, ::getpid()) << "the listener's identity comes from the kernel";
}

TEST_F(BlockingServiceConnectionTest, AnUnansweredMessageTimesOutAndTheConnectionLives) {
  auto client = hvx::client::BlockingServiceConnection::connect(kEndpoint);
  ASSERT_TRUE(client);
  platform::IpcReply reply = client->sendWithReply(messageWith("ignore", hvx::Value(true)), 0.05);
  EXPECT_FALSE(reply);
  EXPECT_NE(reply.error.find("time bound"), std::string::npos) << reply.error;
  EXPECT_TRUE(client->isConnected());
  // A timeout must cost one request and not the connection, so a second exchange on the same
  // client has to succeed.
  EXPECT_TRUE(client->sendWithReply(messageWith("n", hvx::Value(1)), 5));
}

TEST_F(BlockingServiceConnectionTest, TheEndOfTheConnectionEndsEveryWait) {
  auto client = hvx::client::BlockingServiceConnection::connect(kEndpoint);
  ASSERT_TRUE(client);
  // This exchange leaves one unread notice behind. After the cancel the first nextEvent returns
  // that notice, and only the second reports the end.
  ASSERT_TRUE(client->sendWithReply(messageWith("n", hvx::Value(1)), 5));
  listener_->cancel();
  EXPECT_TRUE(client->waitForDisconnect(5));
  std::string error;
  ASSERT_TRUE(client->nextEvent(5, &error)) << "the event sent before the end is still there";
  EXPECT_FALSE(client->nextEvent(5, &error));
  EXPECT_NE(error.find("connection ended"), std::string::npos) << error;
  // A send after the end gives a failed reply.
  platform::IpcReply late = client->sendWithReply(messageWith("n", hvx::Value(2)), 5);
  EXPECT_FALSE(late);
}

TEST_F(BlockingServiceConnectionTest, ConnectingWithoutAListenerFailsAtOnce) {
  std::string error;
  EXPECT_FALSE(hvx::client::BlockingServiceConnection::connect("com.example.nobody", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace hvxtest
