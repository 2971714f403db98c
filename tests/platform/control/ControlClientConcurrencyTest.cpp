/*
 * Runs the blocking control client against a server in the same process and checks its three
 * outcomes: a reply, no connection, and a time-out. The client gets a thread of its own because
 * the test's thread has to run the engine, on whose main queue the command handlers run. Blocking
 * the test's thread in the client would leave nobody to answer it.
 */
#include "platform/control/ControlClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/control/ControlServer.h"
#include "platform/runtime/ProductionEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::ControlClient;
using platform::ControlRequest;
using platform::ControlResponder;

// The blocking client on a thread of its own against the server on the production main queue.
class ControlClientTest : public ::testing::Test {
 protected:
  ControlClient::Result sendFromAnotherThread(const ControlRequest& request, double timeout) {
    ControlClient::Result result;
    std::atomic<bool> done{false};
    std::thread thread([&] {
      result = ControlClient::send(root_.run(), request, timeout);
      done.store(true);
    });
    // The 20 s here exceed the 10 s time-out the tests pass at most, so the client gives up before
    // the loop does.
    engine_.runUntil([&] { return done.load(); }, 20.0);
    // After join() the result can be read without a lock, and the thread no longer uses the locals
    // it captured by reference.
    thread.join();
    return result;
  }

  platform::ProductionEngine engine_;
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<platform::ControlCommandRegistry> registry_ = std::make_shared<platform::ControlCommandRegistry>();
};

TEST_F(ControlClientTest, GetsTheDaemonsAnswer) {
  std::atomic<bool> ranOnMain{false};
  registry_->add({"where", "where", "says where it ran", [&](const ControlRequest&, ControlResponder r) {
                    ranOnMain.store(platform::Queue::current().isMain());
                    r.succeed(hvx::Value("main"));
                  }});
  auto server = platform::ControlServer::start(root_.run(), registry_);
  ASSERT_TRUE(server);
  ControlClient::Result result = sendFromAnotherThread(ControlRequest("where"), 10.0);
  ASSERT_EQ(result.status, ControlClient::Status::replied) << result.error;
  EXPECT_TRUE(result.reply.ok);
  EXPECT_EQ(result.reply.result, hvx::Value("main"));
  EXPECT_TRUE(ranOnMain.load());

  // An unknown command still counts as replied: the status tells about the exchange, and ok about
  // the command.
  result = sendFromAnotherThread(ControlRequest("unknown"), 10.0);
  ASSERT_EQ(result.status, ControlClient::Status::replied);
  EXPECT_FALSE(result.reply.ok);
}

TEST_F(ControlClientTest, SaysWhenNoDaemonListens) {
  ControlClient::Result result = ControlClient::send(root_.run(), ControlRequest("lock"), 5.0);
  EXPECT_EQ(result.status, ControlClient::Status::cannotConnect);
  EXPECT_FALSE(result.error.empty());
}

TEST_F(ControlClientTest, GivesUpAfterItsTimeout) {
  std::optional<ControlResponder> held;
  // Keeping the responder leaves the request unanswered; letting it go would send an error reply.
  registry_->add({"hang", "hang", "never answers", [&](const ControlRequest&, ControlResponder r) { held.emplace(std::move(r)); }});
  auto server = platform::ControlServer::start(root_.run(), registry_);
  ASSERT_TRUE(server);
  ControlClient::Result result = sendFromAnotherThread(ControlRequest("hang"), 0.2);
  EXPECT_EQ(result.status, ControlClient::Status::failed);
  EXPECT_NE(result.error.find("timed out"), std::string::npos) << result.error;
  held.reset();  // answers a client that has gone: nothing breaks
  server.reset();
}

}  // namespace
