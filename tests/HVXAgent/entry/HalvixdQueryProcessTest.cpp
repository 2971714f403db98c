/*
 * Runs the real halvixd on a temporary root and talks to its query endpoint as a client process
 * would. The policy file is written before the daemon starts, and the single connection attempt
 * waits for the line that says set-up is complete. Replies and the disconnect are handed to this
 * process's main queue, which the test drives itself, so each wait for them goes through the
 * engine with a time limit. The unknown request comes last because it costs the connection.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/client/ServiceConnection.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/device/ConfFileWriter.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/PacketPipeRoot.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::test::ChildProcess;

constexpr ChildProcess::Options kHalvixdQueryBothOutputs{.readErrors = true};
constexpr double kWait = 10;  // real seconds a reply from the daemon may take

// The real halvixd answers its ID-status query endpoint: a caller the policy entitles gets the
// cache request's reply, a fresh query without an account gets its reply too (through the
// status query queue), and a dictionary of no known kind ends the connection.
TEST(HalvixdQuery, AnswersTheIDStatusEndpointOverItsSocket) {
  platform::TestEngine engine;
  hvx::test::TemporaryRoot root("hvx-halvixd-query");
  ASSERT_TRUE(root.ready());
  ValueDictionary granted;
  granted.set(std::string(kHVXIDQueryCacheEntitlement), Value(true));
  ValueDictionary perUid;
  perUid.set("*", Value(granted));
  ValueDictionary policy;
  // The policy nests executable path, then "*", then entitlement name. Resolving /proc/self/exe
  // makes the path that of this test binary, wherever it was built.
  policy.set(std::filesystem::canonical("/proc/self/exe").string(), Value(perUid));
  const std::filesystem::path policyFile = root.path() / "conf" / "entitlements.plist";
  ASSERT_TRUE(hvx::test::writeConfDictionary(policyFile, policy));
  ::chmod(policyFile.c_str(), 0644);

  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()}, kHalvixdQueryBothOutputs);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLineEndingWith("Now accepting query grants, setup complete")) << daemon.output();

  bool disconnected = false;
  std::string error;
  std::unique_ptr<hvx::client::ServiceConnection> connection = hvx::client::ServiceConnection::connect(
      kHVXDaemonQueryAuthGrantPortName, platform::Queue::main(), [](platform::IpcMessage&) {},
      [&disconnected](const std::string&) { disconnected = true; }, &error);
  ASSERT_TRUE(connection) << error;

  std::vector<platform::IpcReply> replies;
  auto ask = [&](const char* kind) -> std::optional<ValueDictionary> {
    ValueDictionary body;
    body.set(kind, Value(true));
    body.set("service", Value("com.vexlo.torvik"));
    body.set("transactionID", Value(kind));
    body.set("destinations", Value(Value::Array{Value("tel:+15550002")}));
    // Counted before sending, so the wait ends on a new reply and not on an earlier one: in the
    // second call it is 1, and the wait ends at 2.
    const size_t before = replies.size();
    EXPECT_TRUE(connection->sendWithReply(platform::IpcMessage(std::move(body)),
                                          [&replies](platform::IpcReply& reply) { replies.push_back(std::move(reply)); }));
    // A timeout and a reply that tests false both give nullopt. The timeout is tested first, so
    // back() is never called on an empty vector.
    if (!engine.runUntil([&] { return replies.size() > before; }, kWait) || !replies.back()) return std::nullopt;
    return replies.back().message->body();
  };
  for (const char* kind : {"service-cache-request", "id-status-query"}) {
    SCOPED_TRACE(kind);
    std::optional<ValueDictionary> reply = ask(kind);
    ASSERT_TRUE(reply) << daemon.output();
    const Value* transaction = reply->find("transactionID");
    ASSERT_TRUE(transaction);
    EXPECT_EQ(transaction->as<std::string>(), kind);
    EXPECT_FALSE(reply->contains("destinations"));
  }
  // An empty result could also mean ten silent seconds, so the flag set by the disconnect handler
  // is what shows that the connection ended.
  EXPECT_FALSE(ask("no-such-request"));
  EXPECT_TRUE(engine.runUntil([&] { return disconnected; }, kWait));

  connection.reset();
  engine.runReady();
  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
}

}  // namespace
