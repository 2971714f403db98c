#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/HVXAgent/tunneldelivery/connection/UTunConnectionTestHarness.h"

namespace {

using namespace utun_connection_test;

// The empty subclass gives the tests their own suite name, since TEST_F takes it from the class.
// The state they use, such as socketAPI, engine, deliveryController and delegate, is inherited
// from the harness.
class UTunConnectionFixture : public UTunConnectionTestHarness {};

}  // namespace

// Enable, disable, failed opens and Bluetooth changes, counted in the tunnel controller's calls.
TEST_F(UTunConnectionFixture, LifecycleTable) {
  struct Case {
    const char* name;
    bool nearby;
    // A row's script. It gets the fixture as well as the connection because some steps move the
    // clock or make the fake fail instead of touching the connection.
    std::function<void(UTunConnectionFixture&, const std::shared_ptr<UTunConnectionTestSubject>&)> steps;
    // Exact totals for the whole script, failed attempts included. They are read before the loop's
    // own cleanup disables the connection.
    int opens, closes, suspends, resumes;
    bool connectedAfter;
  };
  auto set = [](bool enabled) {
    // The flag is captured by value because the returned step runs long after set() has returned.
    // The inner block can capture by reference only because onQueue() has finished running it by
    // the time it returns.
    return [enabled](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>& c) {
      f.onQueue([&] { c->setEnabled(enabled); });
    };
  };
  auto seq = [](std::vector<std::function<void(UTunConnectionFixture&, const std::shared_ptr<UTunConnectionTestSubject>&)>>
                    steps) {
    // The vector is copied into the closure, so a composed step owns its parts and can itself be
    // nested in another seq().
    return [steps](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>& c) {
      for (const auto& step : steps) step(f, c);
    };
  };
  auto advance = [](double seconds) {
    return [seconds](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>&) { f.engine.advance(seconds); };
  };
  auto failOpens = [](int n) {
    // Has to come before the step that enables the connection, since it only affects opens still
    // to be made.
    return [n](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>&) { f.socketAPI->failNextOpens(n); };
  };
  auto startAgain = [](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>& c) {
    // Calls the start routine directly, because a second setEnabled(true) changes nothing and
    // would not reach it.
    f.onQueue([&] { c->_startConnection(); });
  };
  auto newUUID = [](std::optional<std::string> uuid) {
    return [uuid](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>& c) {
      f.onQueue([&] { c->setCbuuid(uuid); });
    };
  };
  // A failed open still costs one open, one resume and one close. With failOpens(3) and 2.0 s on
  // the clock, three attempts fail and the fourth holds, giving 4 opens, 3 closes and 4 resumes.
  // The 0.49 s and 0.5 s rows pin the retry delay from both sides.
  const std::vector<Case> cases = {
      {"enable opens once", false, set(true), 1, 0, 0, 1, true},
      {"enabling twice does nothing more", false, seq({set(true), set(true)}), 1, 0, 0, 1, true},
      {"disabling a disabled one does nothing", false, set(false), 0, 0, 0, 0, false},
      {"disable closes the default device's socket", false, seq({set(true), set(false)}), 1, 1, 0, 1, false},
      {"disable only suspends a nearby device's socket", true, seq({set(true), set(false)}), 1, 0, 1, 1, false},
      {"enable again resumes without a new open", true, seq({set(true), set(false), set(true)}), 1, 0, 1, 2, true},
      {"start while opened only resumes", false, seq({set(true), startAgain}), 1, 0, 0, 2, true},
      {"failed open retried 0.5 s later", false, seq({failOpens(1), set(true), advance(0.49)}), 1, 1, 0, 1, false},
      {"failed open, retry succeeds", false, seq({failOpens(1), set(true), advance(0.5)}), 2, 1, 0, 2, true},
      {"failed opens keep retrying", false, seq({failOpens(3), set(true), advance(2.0)}), 4, 3, 0, 4, true},
      {"no retry once disabled", false, seq({failOpens(1), set(true), set(false), advance(5.0)}), 1, 1, 0, 1, false},
      {"disabled while opening: the late socket is not used", false,
       [](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>& c) {
         // Both calls share one block so that the disable arrives before the open's result has
         // been handled. The socket that turns up afterwards must be closed, hence one open and
         // one close.
         f.onQueue([&] {
           c->setEnabled(true);
           c->setEnabled(false);
         });
       },
       1, 1, 0, 1, false},
      {"re-enabled while opening: only the latest open's socket is used", false,
       [](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>& c) {
         // Two opens are outstanding when the block ends. The first one's socket is stale and gets
         // closed, the second is kept, so the row expects 2 opens, 1 close and a live connection.
         f.onQueue([&] {
           c->setEnabled(true);
           c->setEnabled(false);
           c->setEnabled(true);
         });
       },
       2, 1, 0, 2, true},
      {"new UUID stops and reopens", true, seq({set(true), newUUID("C1C2C3C4-0000-0000-0000-000000000002")}), 2, 1, 0,
       2, true},
      {"same UUID ignored", true, seq({set(true), newUUID(kUTunConnectionTestNearbyUUID)}), 1, 0, 0, 1, true},
      {"no UUID ignored", true, seq({set(true), newUUID(std::nullopt)}), 1, 0, 0, 1, true},
      {"UUID on the default device ignored", false, seq({set(true), newUUID("C1C2C3C4-0000-0000-0000-000000000002")}),
       1, 0, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake starts the counts at zero and forgets any failures still scheduled. It is
    // installed before make() so that this row's connection talks to it and not to the previous
    // one.
    socketAPI = std::make_shared<hvx::test::FakeUTunSocketAPI>();
    hvx::Instances::installForTesting<::HVXUTunController>(socketAPI);
    auto connection = make(c.nearby);
    c.steps(*this, connection);
    // Runs what is already due without reaching later timers; otherwise the 0.49 s row would see
    // its retry.
    engine.runReady();
    EXPECT_EQ(socketAPI->count("open"), c.opens);
    EXPECT_EQ(socketAPI->count("close"), c.closes);
    EXPECT_EQ(socketAPI->count("suspend"), c.suspends);
    EXPECT_EQ(socketAPI->count("resume"), c.resumes);
    EXPECT_EQ(connected(connection), c.connectedAfter);
    // Cleanup comes after the expectations because disabling closes or suspends the socket and
    // would change the counts.
    onQueue([&] { connection->setEnabled(false); });
    connections.clear();
  }
}

// The options name the stream, priority, cloud flag and device; a nearby device is asked to
// connect unless its link is always up.
TEST_F(UTunConnectionFixture, SocketOptionsAndBluetoothConnect) {
  auto nearby = make(true);
  onQueue([&] { nearby->setEnabled(true); });
  auto calls = socketAPI->calls();
  ASSERT_FALSE(calls.empty());
  // Refers into the local copy held by calls, which must therefore outlive it. The options are
  // taken from the latest recorded call, so the check depends on that call being the one that
  // carries them.
  const auto& options = calls.back().options;
  EXPECT_EQ(*options.find(HVXOpenSocketOptionStreamNameKey)->stringValue(), "peer-Default");
  EXPECT_EQ(*options.find(HVXOpenSocketOptionCBUUIDKey)->stringValue(), kUTunConnectionTestNearbyUUID);
  EXPECT_EQ(*options.find(HVXOpenSocketOptionDeviceUniqueIDKey)->stringValue(), kUTunConnectionTestNearbyUniqueID);
  EXPECT_EQ(rz->connects, std::vector<std::string>{kUTunConnectionTestNearbyUUID});

  auto paired = make(false);
  onQueue([&] {
    // Set before enabling, as the decision whether to ask for a Bluetooth connection belongs to
    // starting up.
    paired->setIsAlwaysConnected(true);
    paired->setEnabled(true);
  });
  EXPECT_EQ(*socketAPI->calls().back().options.find(HVXOpenSocketOptionCBUUIDKey)->stringValue(),
            std::string(kHVXDefaultPairedDeviceID));
  // The list still holds the nearby device's entry from above; a second entry would mean the
  // paired device had asked for a connection too.
  EXPECT_EQ(rz->connects.size(), 1u);
}

// A nearby connection whose UUID is locked for another device disables itself instead of
// retrying; locked for itself, it retries.
TEST_F(UTunConnectionFixture, LockedForAnotherDeviceDisablesInsteadOfRetrying) {
  // The holder is the unique ID stored under the connection's Bluetooth UUID. Held by another
  // device, the failed open is the last one; held by this device, one retry follows and succeeds,
  // which makes 2 opens.
  for (const auto& [holder, expectedOpens] :
       std::vector<std::pair<std::string, int>>{{"other-device", 1}, {kUTunConnectionTestNearbyUniqueID, 2}}) {
    SCOPED_TRACE(holder);
    socketAPI = std::make_shared<hvx::test::FakeUTunSocketAPI>();
    hvx::Instances::installForTesting<::HVXUTunController>(socketAPI);
    // Both rows write the same key, so the second holder replaces the first.
    deliveryController->locks[kUTunConnectionTestNearbyUUID] = holder;
    socketAPI->failNextOpens(1);
    auto connection = make(true);
    onQueue([&] { connection->setEnabled(true); });
    // Far longer than the 0.5 s retry delay, so a count of 1 shows that no retry was scheduled,
    // not that it is still to come.
    engine.advance(3.0);
    EXPECT_EQ(socketAPI->count("open"), expectedOpens);
    // Starts as true so that the other-device row passes only if isEnabled() really reports false.
    bool enabled = true;
    onQueue([&] { enabled = connection->isEnabled(); });
    // The expected open count doubles as the expected state: a connection that retried is still
    // enabled, one that stopped after a single open has disabled itself.
    EXPECT_EQ(enabled, expectedOpens == 2);
    onQueue([&] { connection->setEnabled(false); });
    connections.clear();
  }
}

// A nearby connection whose device is not the pending Velith peer disables itself after a failed
// open instead of retrying.
TEST_F(UTunConnectionFixture, PendingForAnotherDeviceDisablesInsteadOfRetrying) {
  for (const auto& [pending, expectedOpens] :
       std::vector<std::pair<std::string, int>>{{"other-device", 1}, {kUTunConnectionTestNearbyUniqueID, 2}}) {
    SCOPED_TRACE(pending);
    socketAPI = std::make_shared<hvx::test::FakeUTunSocketAPI>();
    hvx::Instances::installForTesting<::HVXUTunController>(socketAPI);
    deliveryController->pendings = {{kUTunConnectionTestNearbyUUID, pending},
                                    {"another-identifier", "other-device"}};
    socketAPI->failNextOpens(1);
    auto connection = make(true);
    onQueue([&] { connection->setEnabled(true); });
    engine.advance(3.0);
    EXPECT_EQ(socketAPI->count("open"), expectedOpens);
    onQueue([&] { connection->setEnabled(false); });
    connections.clear();
  }
}

// Encryption method 1 (plain channel) unless the default paired device's traffic goes without
// OTR; a nearby device always asks for 1.
TEST_F(UTunConnectionFixture, EncryptionMethodOption) {
  struct Case {
    const char* name;
    bool nearby;
    bool otr;
    int64_t method;
  };
  for (const auto& c : std::vector<Case>{{"paired, OTR", false, true, 1},
                                         {"paired, no OTR", false, false, 0},
                                         {"nearby, no OTR", true, false, 1}}) {
    SCOPED_TRACE(c.name);
    deliveryController->otrEnabled = c.otr;
    auto connection = make(c.nearby);
    // No row expects -1, so a value that was never filled in cannot pass.
    int64_t method = -1;
    onQueue([&] {
      // Builds the options without enabling the connection, so no socket is opened and the fake
      // needs no reset between rows. It is called on the queue like the other calls that touch
      // connection state.
      auto options = connection->_nonThreadSafeSocketOptions();
      method = *options.find(HVXOpenSocketOptionEncryptionMethodKey)->int64Value();
    });
    EXPECT_EQ(method, c.method);
    connections.clear();
  }
}

// Bits 0-4 and 6 of the flag word; 1 and 6 only count on the default paired device.
TEST_F(UTunConnectionFixture, FlagWordTable) {
  struct Case {
    const char* name;
    bool nearby;
    uint64_t flags;
    // The expected values follow the bit order 0, 1, 2, 3, 4, 6. Rows are filled by position and
    // all six are bool, so a swapped pair would still compile.
    bool newService, shared, resume, dynamic, optimization, named;
  };
  // 0x5F is 64 + 16 + 8 + 4 + 2 + 1, which is every bit with a meaning here and leaves out bit 5.
  // On a nearby device shared and named are true even with flags 0, so those rows can only show
  // that the bits do not turn them off.
  const std::vector<Case> cases = {
      {"none", false, 0, false, false, false, false, false, false},
      {"bit 0 new service", false, 1, true, false, false, false, false, false},
      {"bit 1 shared OTR", false, 2, false, true, false, false, false, false},
      {"bit 2 resume transfers", false, 4, false, false, true, false, false, false},
      {"bit 3 dynamic services", false, 8, false, false, false, true, false, false},
      {"bit 4 optimisation", false, 16, false, false, false, false, true, false},
      {"bit 5 unused", false, 32, false, false, false, false, false, false},
      {"bit 6 named token", false, 64, false, false, false, false, false, true},
      {"all", false, 0x5F, true, true, true, true, true, true},
      {"nearby: 1 and 6 ignored (defaults stay)", true, 0, false, true, false, false, false, true},
      {"nearby: all", true, 0x5F, true, true, true, true, true, true},
      {"nearby: only 0", true, 1, true, true, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hvx::test::FakeUTunSocketAPI::Script script;
    script.flags = c.flags;
    // Must come through unchanged in every row, whatever the flags are.
    script.serviceMinCompatibilityVersion = 7;
    socketAPI->setScript(script);
    auto connection = make(c.nearby);
    onQueue([&] { connection->setEnabled(true); });
    EXPECT_EQ(connection->newServiceSupported(), c.newService);
    EXPECT_EQ(connection->useSharedOTRSession(), c.shared);
    EXPECT_EQ(connection->resumeResourceTransfers(), c.resume);
    EXPECT_EQ(connection->supportDynamicServices(), c.dynamic);
    EXPECT_EQ(connection->supportDynamicServicesOptimization(), c.optimization);
    EXPECT_EQ(connection->useNamedOTRSessionToken(), c.named);
    EXPECT_EQ(connection->serviceMinCompatibilityVersion(), 7);
    onQueue([&] { connection->setEnabled(false); });
    connections.clear();
  }
}

// The greeting is the first frame the other end reads; a new socket empties the per-socket
// tables and hands its instance ID to both service maps.
TEST_F(UTunConnectionFixture, NewSocketGreetsFirstAndStartsClean) {
  hvx::test::FakeUTunSocketAPI::Script script;
  // Differs from the default ID the maps are seeded with below, so the new socket counts as a
  // change of instance.
  script.instanceID = HVXUTunInstanceID{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  socketAPI->setScript(script);
  auto connection = make(false);
  // Leftovers of an earlier socket are planted in both tables and both maps before enabling;
  // without them the emptiness checks further down would pass trivially.
  connection->incomingServiceMapUpdateCounter()["svc"] = 3;
  connection->tokenToOTRError()["token"] = true;
  for (const auto& map : {incoming, outgoing}) {
    bool changed = false;
    map->associateServiceNameWithStreamIDRemoteInstanceIDRemoteInstanceIDChanged("svc", 1, HVXUTunInstanceID{}, &changed);
  }
  onQueue([&] { connection->setEnabled(true); });
  engine.runReady();

  const hvx::Data bytes = readPeer();
  // The header must be complete before its length field can be read. The stream may hold more than
  // the greeting, so the first frame is cut out by its own length.
  ASSERT_GE(bytes.size(), HVXSocketPairMessage::headerDataSize());
  const size_t frameLength =
      HVXSocketPairMessage::headerDataSize() + HVXSocketPairMessage::dataLengthFromHeaderData(bytes);
  ASSERT_GE(bytes.size(), frameLength);
  auto first = HVXSocketPairMessage::messageWithData(std::span<const uint8_t>(bytes.data(), frameLength));
  // Only borrowed from first, which must stay alive while handshake is used. The cast gives null
  // if the first frame is some other kind of message.
  auto* handshake = dynamic_cast<HVXSocketPairHandshake*>(first.get());
  ASSERT_NE(handshake, nullptr);
  EXPECT_EQ(handshake->versionNumber(), 4u);
  // The peer end has sent nothing in this test, so having sent its own greeting is not enough for
  // the connection to consider the handshake done.
  EXPECT_TRUE(connection->needsHandshake());

  EXPECT_TRUE(connection->incomingServiceMapUpdateCounter().empty());
  EXPECT_TRUE(connection->tokenToOTRError().empty());
  EXPECT_EQ(connection->remoteInstanceID(), *script.instanceID);
  // Both maps hold the new instance (no change reported) and dropped the old one's mapping.
  for (const auto& map : {incoming, outgoing}) {
    bool changed = false;
    std::string name;
    EXPECT_FALSE(
        map->translateStreamIDToServiceNameRemoteInstanceIDRemoteInstanceIDChanged(1, &name, *script.instanceID, &changed));
    EXPECT_FALSE(changed);
  }
  // Compares the whole list, so an extra or repeated report fails as well.
  EXPECT_EQ(delegate->events, std::vector<std::string>{"connectivity"});
  onQueue([&] { connection->setEnabled(false); });
}

// Two connections opened through the socket API joined back to back read each other's greeting.
TEST_F(UTunConnectionFixture, BackToBackConnectionsExchangeGreetings) {
  // Set before either connection opens, because the joining happens between the sockets that the
  // fake hands out.
  socketAPI->setJoinBackToBack(true);
  auto a = make(false);
  auto b = make(false);
  onQueue([&] {
    a->setEnabled(true);
    b->setEnabled(true);
  });
  engine.runReady();
  EXPECT_TRUE(connected(a));
  EXPECT_TRUE(connected(b));
  onQueue([&] {
    a->setEnabled(false);
    b->setEnabled(false);
  });
}

// Local: empty with nothing queued. Cloud: also 10 s after the last socket activity.
TEST_F(UTunConnectionFixture, CloudConnectionEmptyOnlyTenSecondsAfterActivity) {
  auto local = make(false, false);
  auto cloud = make(false, true);
  onQueue([&] {
    local->setEnabled(true);
    cloud->setEnabled(true);
  });
  engine.runReady();
  // Asks on the connection's queue and hands the answer back through a local, which works because
  // onQueue() waits for the block.
  auto empty = [&](const std::shared_ptr<UTunConnectionTestSubject>& c) {
    bool result = false;
    onQueue([&] { result = c->isEmpty(); });
    return result;
  };
  EXPECT_TRUE(empty(local));
  EXPECT_FALSE(empty(cloud));
  // Enabling counts as activity, so the ten seconds start there. At 9.9 s the cloud connection is
  // still not empty; the next 0.1 s reaches exactly 10.0 s, which is already enough.
  engine.advance(9.9);
  EXPECT_FALSE(empty(cloud));
  engine.advance(0.1);
  EXPECT_TRUE(empty(cloud));

  auto message = std::make_shared<HVXLocalDeliveryMessage>();
  message->setTopic("t");
  message->setCommand(242);
  // The engine is not run between this and the check, so the message is still held and the local
  // connection cannot be empty.
  onQueue([&] { local->sendMessage(message); });
  EXPECT_FALSE(empty(local));
  onQueue([&] {
    local->setEnabled(false);
    cloud->setEnabled(false);
  });
}

// Room, empty and cloud-empty reports reach the delegate on the main queue; a room report
// carries the message types as they were on the connection's queue.
TEST_F(UTunConnectionFixture, ReportsArriveOnTheMainQueue) {
  auto connection = make(false);
  onQueue([&] { connection->setSupportedMessageTypes({7, 9}); });
  auto message = std::make_shared<HVXLocalDeliveryMessage>();
  message->setTopic("t");
  message->setCommand(242);
  onQueue([&] {
    connection->sendMessage(message);
    connection->_handleBecomingEmptyForDataProtectionClass(2);
  });
  onQueue([&] {
    connection->deliveryQueue().dequeueMessage(message);
    connection->_handleBecomingEmptyForDataProtectionClass(2);
  });
  engine.runReady();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"space 2 7,9", "empty", "cloud empty"}));
}
