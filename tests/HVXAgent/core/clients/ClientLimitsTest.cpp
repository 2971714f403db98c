/*
 * Checks that the registry holds a client to limits on the number of services, notification
 * services and commands and on the length of its texts, and that a request past a limit is refused
 * whole. Set-ups travel over the endpoint's socket through the fixture, while later updates call
 * the registry directly with the client's message context. A recording log sink shows the reason
 * for a refusal and that client texts stay out of the log. Cached sets and call counts are
 * compared with their earlier state, so a partly applied request would show.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/clients/ClientRegistrationLimits.h"
#include "platform/foundation/HVXEntitlements.h"
#include "tests/HVXAgent/core/clients/ClientRegistryFixture.h"

namespace clients_test {
namespace {

using Limits = hvx::core::ClientRegistrationLimits;

constexpr const char* kClientLimitsTorvik = "com.vexlo.torvik";
const std::string kClientLimitsWiFi(kHVXPreferInfraWiFiEntitlement);

// `count` invented service identifiers of `bytes` bytes each.
Value inventedServices(size_t count, size_t bytes = 24) {
  Value::Array out;
  for (size_t i = 0; i < count; ++i) {
    std::string name = "com.example.invented." + std::to_string(i);
    // Pads a short name with x and leaves a longer one for the cut below. The prefix has 21 bytes,
    // so at 24 bytes index 7 gives the prefix, then 7xx. Indexes up to 999 stay distinct at that
    // width; from 1000 on the cut would produce duplicates, hence the 30 bytes used for 20,000
    // services.
    name.resize(std::max(bytes, name.size()), 'x');
    out.emplace_back(name.substr(0, bytes));
  }
  return Value(std::move(out));
}

Value commandNumbers(size_t count) {
  Value::Array out;
  // Distinct numbers from 1000 up, so 64 of them remain 64 entries in the registry's set.
  for (size_t i = 0; i < count; ++i) out.emplace_back(static_cast<int64_t>(1000 + i));
  return Value(std::move(out));
}

class ClientLimitsTest : public ClientRegistryFixture {
 protected:
  // A client of its own process, granted a boolean true (which accepts every service).
  TestClient& client(const std::string& name) {
    // The name is part of the path, so each client gets its own policy entry. The grant is written
    // before connecting, in time for the admission.
    const std::string executable = "/usr/libexec/limits-" + name;
    grant(executable, {{kClientLimitsWiFi, Value(true)}});
    // The first client of a test gets pid 7001, which the expected log texts below rely on.
    return connect(name, identity(++nextPid_, 1, executable));
  }

  void setServices(TestClient& client, Value services, Value commands) {
    registry_->setListenerServicesCommandsCapabilitiesMessageContext(services.as<Value::Array>(),
                                                                     commands.as<Value::Array>(), 0, *contextOf(client));
  }

  // GoogleTest builds a new fixture object for each test, so the numbering starts again every
  // time.
  pid_t nextPid_ = 7000;
};

// A set-up that asks for more than a client may hold is refused as a whole, with the reason in
// the log; one at every limit is admitted.
TEST_F(ClientLimitsTest, ASetUpPastALimitIsRefusedAsAWhole) {
  const std::string longText(Limits::kMaxTextBytes + 1, 'n');
  const std::string fullText(Limits::kMaxTextBytes, 'n');
  struct Case {
    const char* name;
    std::string listenerID;
    ValueDictionary setupInfo;
    std::string refusal;  // empty: admitted
  };
  const Case cases[] = {
      {"64 services", "a", {{"services", inventedServices(64)}}, ""},
      {"65 services", "b", {{"services", inventedServices(65)}}, "65 services, more than 64"},
      {"65 notification services", "c", {{"notificationServices", inventedServices(65)}},
       "65 notification services, more than 64"},
      {"64 commands", "d", {{"commands", commandNumbers(64)}}, ""},
      {"65 commands", "e", {{"commands", commandNumbers(65)}}, "65 commands, more than 64"},
      {"texts at the limit", fullText,
       {{"bundleID", Value(fullText)}, {"processName", Value(fullText)}, {"services", inventedServices(1, 256)}}, ""},
      {"a long listener ID", longText, {}, "a listener ID of 257 bytes, more than 256"},
      {"a long bundle ID", "f", {{"bundleID", Value(longText)}}, "a bundle ID of 257 bytes, more than 256"},
      {"a long process name", "g", {{"processName", Value(longText)}}, "a process name of 257 bytes, more than 256"},
      {"a long service identifier", "h", {{"services", inventedServices(1, 257)}},
       "a service identifier of 257 bytes, more than 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case, so a refusal logged by an earlier case cannot satisfy the checks
    // of this one.
    auto sink = std::make_shared<hvx::RecordingLogSink>();
    hvx::ScopedLogSink scoped(sink);
    TestClient& peer = client(c.name);
    if (c.refusal.empty()) {
      EXPECT_TRUE(setUpAndWait(peer, c.listenerID, c.setupInfo));
      EXPECT_EQ(registry_->listenerCount(), 1u);
      // The next case expects a count of its own, one or zero, so this listener has to be gone
      // first.
      disconnect(peer);
      continue;
    }
    // Plain setUp, because setUpAndWait would sit out its full timeout for an event that must not
    // come.
    setUp(peer, c.listenerID, c.setupInfo);
    // The event would have come before the reply.
    EXPECT_EQ(peer.countOf("setupCompleteWithInfo:"), 0u);
    EXPECT_EQ(peer.replies.size(), 1u) << "the set-up is still answered";
    EXPECT_EQ(registry_->listenerCount(), 0u);
    EXPECT_TRUE(registry_->listenerCachedServices().empty());
    EXPECT_TRUE(registry_->listenerCachedCommands().empty());
    EXPECT_TRUE(sink->containsText("Refusing the set-up of listener ")) << c.name;
    EXPECT_TRUE(sink->containsText(c.refusal));
    EXPECT_TRUE(sink->containsText("granted: NO"));
  }
}

// An update that would take a client past a limit changes nothing: not its services, commands
// or notification services, not the push topics and commands, not the queued broadcasts.
TEST_F(ClientLimitsTest, AnUpdatePastALimitChangesNothing) {
  TestClient& peer = client("updater");
  ASSERT_TRUE(setUpAndWait(peer, "updater",
                           {{"services", strings({kClientLimitsTorvik})},
                            {"commands", Value(Value::Array{Value(100)})},
                            {"notificationServices", inventedServices(60)}}));
  const std::set<std::string> services{kClientLimitsTorvik};
  const std::set<int64_t> commands{100};
  // Read after the set-up, so whatever the set-up itself caused belongs to the baseline.
  const int topicsBefore = daemon_->updateTopicsCount();
  const int commandsBefore = daemon_->updatePushCommandsCount();
  const size_t flushesBefore = hooks_->flushes.size();
  const size_t resetsBefore = hooks_->resets.size();

  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  setServices(peer, inventedServices(65), Value(Value::Array{}));
  // The empty services list is valid by itself. Applying that half alone would clear the cached
  // service, so this call shows that the command limit stops both halves.
  setServices(peer, strings({}), commandNumbers(65));
  setServices(peer, inventedServices(1, 257), Value(Value::Array{}));
  registry_->registerForNotificationsOnServicesMessageContext(inventedServices(66).as<Value::Array>(),
                                                              *contextOf(peer));
  EXPECT_EQ(registry_->listenerCachedServices(), services);
  EXPECT_EQ(registry_->listenerCachedCommands(), commands);
  EXPECT_EQ(daemon_->updateTopicsCount(), topicsBefore);
  EXPECT_EQ(daemon_->updatePushCommandsCount(), commandsBefore);
  EXPECT_EQ(hooks_->flushes.size(), flushesBefore);
  EXPECT_EQ(hooks_->resets.size(), resetsBefore);
  // The log gives the length of the listener ID instead of its text: updater has seven letters.
  for (const char* reason : {"Refusing the listener services of <7 chars> pid: 7001: 65 services, more than 64",
                             "Refusing the listener services of <7 chars> pid: 7001: 65 commands, more than 64",
                             "a service identifier of 257 bytes, more than 256",
                             "Refusing the notification services of <7 chars> pid: 7001: 66 notification services, "
                             "more than 64"}) {
    EXPECT_TRUE(sink->containsText(reason)) << reason;
  }

  // At the limits, the same requests go through.
  setServices(peer, inventedServices(64), commandNumbers(64));
  // Exactly 64, not 65: the new list replaces the old service instead of adding to it, and the
  // same holds for the commands.
  EXPECT_EQ(registry_->listenerCachedServices().size(), 64u);
  EXPECT_EQ(registry_->listenerCachedCommands().size(), 64u);
  registry_->registerForNotificationsOnServicesMessageContext(inventedServices(64).as<Value::Array>(),
                                                              *contextOf(peer));
  // The accepted requests together cause one reset, where the refused ones caused none.
  EXPECT_EQ(hooks_->resets.size(), resetsBefore + 1);
}

// What a client sends reaches the log only in bounded forms: an admitted set-up with large texts
// and a large context, and a refused one with 20,000 services, write short lines and none of
// their texts whole.
TEST_F(ClientLimitsTest, AClientsTextsReachTheLogOnlyTruncated) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  // A run of one letter makes leaks easy to find: ten of them in a row in a log record mean that a
  // client's text got through.
  const std::string filler(1000, 'q');
  ValueDictionary context;
  // Each entry holds a little over 2,000 bytes of key and value, so the context comes to about 4
  // MB.
  for (int i = 0; i < 2000; ++i) context.set(filler + std::to_string(i), Value(filler));
  TestClient& admitted = client("admitted");
  // Texts of 256 bytes and lists of 64 sit exactly at the limits, so this set-up must be admitted
  // despite its size.
  ASSERT_TRUE(setUpAndWait(admitted, std::string(256, 'q'),
                           {{"bundleID", Value(std::string(256, 'q'))},
                            {"processName", Value(std::string(256, 'q'))},
                            {"services", inventedServices(64, 256)},
                            {"notificationServices", inventedServices(64, 256)},
                            {"context", Value(std::move(context))}}));
  TestClient& refused = client("refused");
  setUp(refused, std::string("refused"), {{"services", inventedServices(20000, 30)}});
  EXPECT_EQ(refused.countOf("setupCompleteWithInfo:"), 0u);
  // The same excess as an update from an admitted client, since that path writes its own refusal
  // line.
  setServices(admitted, inventedServices(20000, 30), commandNumbers(20000));

  // Without a record the loop below would pass without checking anything.
  ASSERT_FALSE(sink->records().empty());
  for (const hvx::LogRecord& record : sink->records()) {
    // The failure message is cut to 200 bytes, so a huge record does not flood the test output.
    EXPECT_LT(record.text.size(), 8192u) << record.text.substr(0, 200);
    EXPECT_EQ(record.text.find("qqqqqqqqqq"), std::string::npos) << record.text.substr(0, 200);
    EXPECT_EQ(record.text.find("com.example.invented"), std::string::npos) << record.text.substr(0, 200);
  }
}

}  // namespace
}  // namespace clients_test
