// The client framework's service object against a daemon endpoint this test plays on the test
// engine: the set-up dictionary and account events keep its accounts, a send becomes
// sendMessageWithSendParameters: with its options and is reported once from its last update,
// incoming data reaches the delegate once and is acknowledged after it returned, a switch is
// acknowledged once, and after the daemon comes back the service connects again by itself.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/client/HVXAccountController.h"
#include "platform/client/HVXDaemonClient.h"
#include "platform/client/HVXIDQueryController.h"
#include "platform/client/HVXPairedDeviceManager.h"
#include "platform/client/HVXService.h"
#include "platform/client/HVXServiceConstants.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/ipc/IpcListener.h"
#include "platform/ipc/QLBrask.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/notify/SystemNotify.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::Value;
using hvx::client::HVXServiceAccount;

constexpr const char* kServiceTestName = "com.example.service-test";
// The limit in seconds for a condition to come true; runUntil passes it to the engine, and a wait
// that reaches it fails the test's assertion.
constexpr double kServiceTestWait = 5;

struct ServiceTestCall {
  std::string selector;
  Value::Array arguments;
};

Value serviceTestAccount(const std::string& uniqueID, const std::string& service = kServiceTestName) {
  return Value(hvx::ValueDictionary{{"UniqueID", Value(uniqueID)},
                                    {"ServiceName", Value(service)},
                                    {"LoginAs", Value(uniqueID + "@example.com")},
                                    {"AccountType", Value(int64_t{1})}});
}

// All accounts go under serviceInfo and the enabled ones are named a second time, by ID, under
// enabledAccountsInfo. An account in the first list alone is known to the service but not active.
Value serviceTestSetup(const std::vector<std::string>& accounts, const std::vector<std::string>& enabled) {
  Value::Array infos;
  for (const std::string& account : accounts) infos.push_back(serviceTestAccount(account));
  Value::Array enabledIDs(enabled.begin(), enabled.end());
  return Value(hvx::ValueDictionary{
      {"serviceInfo", Value(hvx::ValueDictionary{{kServiceTestName, Value(std::move(infos))}})},
      {"enabledAccountsInfo", Value(hvx::ValueDictionary{{kServiceTestName, Value(std::move(enabledIDs))}})}});
}

// What the delegate heard, in order.
class ServiceTestDelegate : public HVXServiceDelegate {
 public:
  void serviceAccountIncomingDataFromIDContext(HVXService&, const HVXServiceAccount& account, const hvx::Data& data,
                                               const std::string& fromID, const hvx::ValueDictionary&) override {
    heard.push_back("data " + account.uniqueID + " " + std::string(data.begin(), data.end()) + " " + fromID);
  }
  void serviceAccountIdentifierDidSendWithSuccessError(HVXService&, const HVXServiceAccount& account,
                                                       const std::string& identifier, bool success,
                                                       const std::optional<HVXError>& error) override {
    // A failed send ends in " failed", and an error adds its domain, so an unexpected error would
    // also break the comparison for a successful send.
    heard.push_back("sent " + account.uniqueID + " " + identifier + (success ? " ok" : " failed") +
                    (error ? " " + error->domain() : ""));
  }
  void serviceDidSwitchActivePairedDeviceAcknowledgementBlock(HVXService&, const std::string& deviceID,
                                                              std::function<void()> acknowledge) override {
    heard.push_back("switch " + deviceID);
    // Acknowledges twice on purpose: the tests count the log lines to see that the second call has
    // no effect.
    acknowledge();
    acknowledge();
  }
  void serviceActiveAccountsChanged(HVXService& service, const std::vector<HVXServiceAccount>& accounts) override {
    // The send is tried before the accounts line is recorded, so its outcome comes first in heard.
    // An empty account list, as after a lost connection, starts no send.
    if (sendOnAccounts && !accounts.empty()) {
      std::string identifier;
      std::optional<HVXError> error;
      const bool sent = service.sendDataToDestinationsPriorityOptionsIdentifierError(hvx::Data{'f'}, {"d"}, 300, {},
                                                                                     &identifier, &error);
      heard.push_back(sent ? "flushed" : "refused " + (error ? std::to_string(error->code()) : std::string()));
    }
    std::string line = "accounts";
    for (const HVXServiceAccount& account : accounts) line += " " + account.uniqueID;
    heard.push_back(line);
  }
  void serviceDevicesChanged(HVXService&, const std::vector<HVXServiceDevice>& devices) override {
    std::string line = "devices";
    for (const HVXServiceDevice& device : devices) {
      line += " " + device.uniqueID + (device.isNearby ? " nearby" : "") + " v" +
              std::to_string(device.serviceMinCompatibilityVersion);
    }
    // Kept out of heard because a set-up or a switch can change the devices as well; the exact
    // comparisons of heard would otherwise depend on that extra line.
    devicesHeard.push_back(line);
  }
  std::vector<std::string> heard;
  std::vector<std::string> devicesHeard;  // each serviceDevicesChanged, apart from `heard`
  bool sendOnAccounts = false;  // send at once on hearing accounts, as an agent flushing held messages
};

// Plays the daemon's side of the connection on the same engine that runs the client, so a test
// moves both sides with one runUntil. Tests set the answers in setup_, deviceInfo_ and statuses_
// before the request that needs them, then read what arrived from calls_, queries_ and
// setupInfos_.
class HVXServiceFrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ready()); }
  void TearDown() override {
    // The service goes first, then the shared client it was using, and the endpoint last.
    // Resetting the shared client keeps one test's connection out of the next.
    service_.reset();
    hvx::client::HVXDaemonClient::resetSharedForTesting();
    stopDaemon();
  }

  // The daemon's client endpoint: each set-up is answered and followed by `setup_` as
  // setupCompleteWithInfo:; every other message is recorded.
  void startDaemon() {
    std::string error;
    daemon_ = platform::IpcListener::create(
        kHVXDaemonAuthGrantPortName, platform::Queue::main(),
        [this](const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event) {
          // Other peer events, and events without a message, are passed over, so what is recorded
          // below is requests alone.
          if (event.type != platform::IpcPeerEvent::Type::message || !event.message) return;
          const Value body(event.message->body());
          // Set-up requests are kept apart from calls_, so a test that counts calls by selector
          // does not have to allow for them.
          if (body.get<bool>("setup-request") == true) {
            setupInfos_.push_back(body.get<hvx::ValueDictionary>("setupInfo").value_or(hvx::ValueDictionary{}));
            // The latest connection to ask for a set-up is the one emit() writes to. It must be
            // stored before the emit below, which asserts that it exists.
            client_ = connection;
            std::optional<platform::IpcMessage> reply = QLBraskCreateReply(*event.message);
            if (setupEventFirst_) {
              // As halvixd: the accounts first, the answer after (held here until the test sends it).
              emit("setupCompleteWithInfo:", {setup_});
              // The answer stays here while the accounts are already on their way, which opens the
              // gap between the two that two of the tests examine.
              heldSetUpReply_ = std::move(reply);
              return;
            }
            // The usual order here is the answer first and the accounts second, the reverse of the
            // held case above.
            if (reply) connection->sendReply(std::move(*reply));
            emit("setupCompleteWithInfo:", {setup_});
            return;
          }
          calls_.push_back({body.get<std::string>("selector").value_or(""),
                            body.get<Value::Array>("arguments").value_or(Value::Array())});
          // With no deviceInfo_ the request is recorded and left unanswered, which is how a test
          // brings about the time-out.
          if (calls_.back().selector == "getLocalDeviceInfo" && deviceInfo_) emit("localDeviceInfo:", {*deviceInfo_});
        },
        [](const std::string&) {}, platform::PeerCredentialSource::production(), &error);
    ASSERT_TRUE(daemon_) << error;
    daemon_->resume();
  }
  // The query endpoint: answers each fresh query with `statuses_` for its service.
  void startQueryEndpoint() {
    std::string error;
    query_ = platform::IpcListener::create(
        kHVXDaemonQueryAuthGrantPortName, platform::Queue::main(),
        [this](const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event) {
          if (event.type != platform::IpcPeerEvent::Type::message || !event.message) return;
          // Recorded before the reply is made, so a query counts even when no reply can be created
          // for it.
          queries_.push_back(event.message->body());
          std::optional<platform::IpcMessage> reply = QLBraskCreateReply(*event.message);
          if (!reply) return;
          const std::string service = Value(event.message->body()).get<std::string>("service").value_or("");
          // The statuses sit under the name of the service the query asked for, so the answer is a
          // dictionary within a dictionary: service, then destination, then status.
          reply->body().set("destinations", Value(hvx::ValueDictionary{{service, statuses_}}));
          connection->sendReply(std::move(*reply));
        },
        [](const std::string&) {}, platform::PeerCredentialSource::production(), &error);
    ASSERT_TRUE(query_) << error;
    query_->resume();
  }
  // Tests call this to take the daemon away and TearDown calls it again, hence the null checks.
  // The engine runs what is ready after the cancels and before the daemon's listener is released,
  // so the work they queued still finds it there.
  void stopDaemon() {
    if (query_) query_->cancel();
    if (daemon_) daemon_->cancel();
    // Without the connection a later emit() fails its assertion, until a new set-up request stores
    // another one.
    client_.reset();
    engine_.runReady();
    daemon_.reset();
  }
  void emit(const std::string& selector, Value::Array arguments) {
    // A failed assertion leaves this function alone: the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(client_);
    client_->send(platform::IpcMessage(
        hvx::ValueDictionary{{"selector", Value(selector)}, {"arguments", Value(std::move(arguments))}},
        platform::FrameKind::event));
  }

  // A service with the delegate on the main queue, connected and past its set-up.
  void connectService() {
    // Needs startDaemon() first, since the wait below ends well only once a set-up has come
    // through. The first accounts line stays in heard, so tests that compare later lines clear it
    // or count it in.
    service_ = HVXService::initWithService(kServiceTestName);
    ASSERT_TRUE(service_);
    service_->addDelegateQueue(delegate_, platform::Queue::main());
    // Both conditions are needed: being connected does not by itself show that the delegate, which
    // is called through the main queue, has heard its accounts.
    ASSERT_TRUE(runUntil([&] { return service_->isConnected() && !delegate_->heard.empty(); }));
  }
  template <class Done>
  bool runUntil(Done done) {
    // Gives false when the time runs out, so callers wrap it in an assertion rather than go on
    // with a state that was not reached.
    return engine_.runUntil(done, kServiceTestWait);
  }
  void settle() {
    // The condition cannot come true, so the engine runs for the full 0.2 seconds. Tests use it
    // before checking that nothing more, or no second copy, has arrived.
    engine_.runUntil([] { return false; }, 0.2);
  }
  size_t callsNamed(const std::string& selector) const {
    size_t count = 0;
    // The comparison adds 1 for a match and 0 otherwise. Calls are not cleared between the parts
    // of a test, so a second request is awaited as a count of 2.
    for (const ServiceTestCall& call : calls_) count += call.selector == selector;
    return count;
  }
  // Searches from the newest call back and gives null if there is none. The pointer leads into
  // calls_, so it must be used before the engine runs again: another recorded call may move the
  // elements.
  const ServiceTestCall* lastCallNamed(const std::string& selector) const {
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->selector == selector) return &*it;
    }
    return nullptr;
  }

  // Declared first so that it is built before, and destroyed after, the listeners, connection and
  // service below, which do their work on its queues.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-service-test"};
  std::shared_ptr<platform::IpcListener> daemon_;
  std::shared_ptr<platform::IpcListener> query_;
  std::shared_ptr<platform::IpcConnection> client_;
  std::optional<Value> deviceInfo_;
  Value statuses_;
  std::vector<hvx::ValueDictionary> queries_;
  // A2 is known but not enabled, so the service starts with A1 as its one active account and a
  // test can enable A2 by an event.
  Value setup_ = serviceTestSetup({"A1", "A2"}, {"A1"});
  // One entry for each set-up request, so its size also tells how many times the client has set
  // itself up.
  std::vector<hvx::ValueDictionary> setupInfos_;
  bool setupEventFirst_ = false;
  std::optional<platform::IpcMessage> heldSetUpReply_;
  std::vector<ServiceTestCall> calls_;
  std::shared_ptr<ServiceTestDelegate> delegate_ = std::make_shared<ServiceTestDelegate>();
  std::shared_ptr<HVXService> service_;
};

constexpr const char* kServiceTestSend = "sendMessageWithSendParameters:";
// The arguments follow the parts of the selector: index 0 is the message identifier, 2 the
// account, 3 the response code and 5 whether this is the last update.
constexpr const char* kServiceTestUpdate =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
// Eight parts, so eight arguments; the test reads index 0 for the storage GUID, 2 for the account
// and 5 for the priority.
constexpr const char* kServiceTestAcknowledge =
    "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:priority:"
    "broadcastID:connectionType:";

}  // namespace

TEST_F(HVXServiceFrameworkTest, TheSetUpSeedsTheAccountsAndAccountEventsKeepThem) {
  startDaemon();
  connectService();
  ASSERT_EQ(setupInfos_.size(), 1u);
  const Value info(setupInfos_[0]);
  EXPECT_EQ(info.get<Value::Array>("services"), (Value::Array{Value(kServiceTestName)}));
  // The three bits add up to 11 and are compared as one number, so an additional bit would fail
  // the test as much as a missing one.
  EXPECT_EQ(info.get<int64_t>("capabilities"), int64_t{1 | 2 | 8});
  // A2 is in the set-up but not enabled, so the delegate is not told of it, while the controller
  // below still finds it by its ID.
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"accounts A1"});
  std::unique_ptr<HVXAccountController> controller = HVXAccountController::initWithService(service_);
  ASSERT_TRUE(controller);
  ASSERT_EQ(controller->enabledAccounts().size(), 1u);
  EXPECT_EQ(controller->enabledAccounts()[0].accountType(), 1);
  EXPECT_TRUE(controller->accountWithUniqueID("A2"));
  EXPECT_FALSE(controller->accountWithUniqueID("nobody"));

  struct EventCase {
    const char* selector;
    Value::Array arguments;
    const char* heard;  // what the delegate hears, or null for nothing
  };
  // Each row starts from the accounts the rows before it left. Adding A3 repeats "accounts A1 A2",
  // because A3 is known but not enabled. Events for another service, a removal that gives an ID
  // where an account dictionary belongs, and an ID that is a number are passed over in silence.
  const std::vector<EventCase> events{
      {"accountEnabled:onService:", {Value("A2"), Value(kServiceTestName)}, "accounts A1 A2"},
      {"accountEnabled:onService:", {Value("A2"), Value("com.example.other")}, nullptr},
      {"accountAdded:", {serviceTestAccount("B1", "com.example.other")}, nullptr},
      {"accountAdded:", {serviceTestAccount("A3")}, "accounts A1 A2"},
      {"accountDisabled:onService:", {Value("A1"), Value(kServiceTestName)}, "accounts A2"},
      {"accountRemoved:", {serviceTestAccount("A2")}, "accounts"},
      {"accountRemoved:", {Value("A3")}, nullptr},
      {"accountEnabled:onService:", {Value(int64_t{7}), Value(kServiceTestName)}, nullptr},
  };
  for (const EventCase& event : events) {
    SCOPED_TRACE(std::string(event.selector) + " " + Value(event.arguments).description());
    // Cleared before the event goes out, so whatever is heard afterwards belongs to this row.
    delegate_->heard.clear();
    emit(event.selector, event.arguments);
    if (event.heard) {
      ASSERT_TRUE(runUntil([&] { return !delegate_->heard.empty(); }));
      EXPECT_EQ(delegate_->heard, std::vector<std::string>{event.heard});
    } else {
      // Silence has no event to wait for, so the engine runs for a fixed time before the list is
      // checked for being empty.
      settle();
      EXPECT_TRUE(delegate_->heard.empty()) << ::testing::PrintToString(delegate_->heard);
    }
  }
  // The row that removed "A3" by a bare string had no effect, so the account added earlier is
  // still there, though it was never enabled.
  EXPECT_TRUE(controller->accountWithUniqueID("A3"));
}

TEST_F(HVXServiceFrameworkTest, ASendCarriesItsOptionsAndIsReportedOnceFromItsLastUpdate) {
  startDaemon();
  connectService();
  // Sixteen bytes, the length of a UUID. The identifier is their text form: 01 23 45 67 becomes
  // the first group, 01234567, and the rest follow in the same order.
  const hvx::Data uuid{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::string identifier;
  std::optional<HVXError> error;
  ASSERT_TRUE(service_->sendDataToDestinationsPriorityOptionsIdentifierError(
      hvx::Data{'h', 'i'}, {"mailto:b@example.com"}, 300,
      hvx::ValueDictionary{{std::string(HVXSendMessageOptionTimeoutKey), Value(120.0)},
                           {std::string(HVXSendMessageOptionUUIDKey), Value(uuid)},
                           {std::string(HVXSendMessageOptionEnforceRemoteTimeoutsKey), Value(true)},
                           {std::string(HVXSendMessageOptionLocalDeliveryKey), Value(false)},
                           {std::string(HVXSendMessageOptionQueueOneIdentifierKey), Value("q1")}},
      &identifier, &error))
      << (error ? error->domain() : "");
  EXPECT_EQ(identifier, "01234567-89AB-CDEF-0123-456789ABCDEF");
  // The send returns before the daemon has the message, so the recorded call has to be waited for;
  // the identifier is already known by then.
  ASSERT_TRUE(runUntil([&] { return callsNamed(kServiceTestSend) == 1; }));
  const Value parameters = lastCallNamed(kServiceTestSend)->arguments.at(0);
  // The caller named no account; the service filled in A1, its one active account.
  EXPECT_EQ(parameters.get<std::string>("accountUUID"), "A1");
  EXPECT_EQ(parameters.get<Value::Array>("destinations"), (Value::Array{Value("mailto:b@example.com")}));
  EXPECT_EQ(parameters.get<int64_t>("priority"), 300);
  EXPECT_EQ(parameters.get<double>("timeout"), 120.0);
  EXPECT_EQ(parameters.get<hvx::Data>("messageUUID"), uuid);
  EXPECT_EQ(parameters.get<std::string>("identifier"), identifier);
  EXPECT_EQ(parameters.get<bool>("enforceRemoteTimeouts"), true);
  // This tests whether the value is present, not what it holds: an optional holding false would
  // count as true here. An option given as false is thus left out of the parameters.
  EXPECT_FALSE(parameters.get<bool>("localDelivery"));
  EXPECT_EQ(parameters.get<std::string>("queueOneIdentifier"), "q1");
  EXPECT_EQ(parameters.get<hvx::Data>("data"), (hvx::Data{'h', 'i'}));

  // Builds an update with its seven arguments in selector order. The empty values stand at the
  // alternate callback ID, the error and the context, which these cases do not use.
  auto update = [&](const std::string& id, int64_t code, bool last) {
    emit(kServiceTestUpdate, {Value(id), Value(), Value("A1"), Value(code), Value(), Value(last), Value()});
  };
  delegate_->heard.clear();
  // Of the four updates, the first is not the last one, the second belongs to another message, the
  // third ends the send, and the fourth repeats it. One report must come out of them, from the
  // third.
  update(identifier, 0, false);
  update("someone-else", 0, true);
  update(identifier, 0, true);
  update(identifier, 0, true);
  ASSERT_TRUE(runUntil([&] { return !delegate_->heard.empty(); }));
  // The wait above ends at the first report; this gives a second one, from the repeated update,
  // time to show up.
  settle();
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"sent A1 " + identifier + " ok"});

  struct RefusedSend {
    const char* name;
    std::set<std::string> destinations;
    hvx::ValueDictionary options;
    int64_t code;
  };
  // Each row breaks one rule: no destination, a UUID one byte short of 16, a timeout one above the
  // maximum or below zero, and text where a flag belongs. The first has its own error code and the
  // others share the bad-option code.
  const std::vector<RefusedSend> refused{
      {"no destination", {}, {}, HVXClientErrorNoDestination},
      {"a UUID of 15 bytes", {"d"}, {{std::string(HVXSendMessageOptionUUIDKey), Value(hvx::Data(15, 1))}},
       HVXClientErrorBadOption},
      {"a timeout past the longest",
       {"d"},
       {{std::string(HVXSendMessageOptionTimeoutKey), Value(HVXMaxMessageTimeout + 1)}},
       HVXClientErrorBadOption},
      {"a negative timeout", {"d"}, {{std::string(HVXSendMessageOptionTimeoutKey), Value(-1.0)}}, HVXClientErrorBadOption},
      {"a flag that is text", {"d"}, {{std::string(HVXSendMessageOptionLocalDeliveryKey), Value("yes")}},
       HVXClientErrorBadOption},
  };
  for (const RefusedSend& send : refused) {
    SCOPED_TRACE(send.name);
    // Reset for each row, so an error left by the row before cannot pass for this one's.
    error.reset();
    EXPECT_FALSE(service_->sendDataToDestinationsPriorityOptionsIdentifierError(hvx::Data{1}, send.destinations, 200,
                                                                               send.options, &identifier, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), HVXClientErrorDomain);
    EXPECT_EQ(error->code(), send.code);
  }
  settle();
  // The one call is the good send from the start of the test: the refused ones failed in the
  // client and sent nothing to the daemon.
  EXPECT_EQ(callsNamed(kServiceTestSend), 1u);
}

TEST_F(HVXServiceFrameworkTest, IncomingDataReachesTheDelegateOnceAndIsAcknowledgedAfterItReturned) {
  startDaemon();
  connectService();
  delegate_->heard.clear();
  const hvx::ValueDictionary context{{std::string(HVXMessageContextStorageGuidKey), Value("S-1")},
                                     {std::string(HVXMessageContextPriorityKey), Value(int64_t{300})}};
  // The arguments are data, message GUID, topic, own identifier, sender and context. No account is
  // named, yet the delegate is told A1, so the service has to pick it.
  const Value::Array data{Value(hvx::Data{'y', 'o'}), Value("G-1"), Value(kServiceTestName), Value("to"),
                          Value("mailto:a@example.com"), Value(context)};
  emit("dataReceived:withGUID:forTopic:toIdentifier:fromID:context:", data);
  emit("dataReceived:withGUID:forTopic:toIdentifier:fromID:context:", data);  // the same message again
  Value::Array otherTopic = data;
  // Index 2 is the topic. It alone changes, so this message differs from the others just in being
  // meant for another service.
  otherTopic[2] = Value("com.example.other");
  emit("dataReceived:withGUID:forTopic:toIdentifier:fromID:context:", otherTopic);
  // Waits for the acknowledgement rather than for the data, because it is the later of the two;
  // the settle then leaves room for a second delivery or a second acknowledgement.
  ASSERT_TRUE(runUntil([&] { return callsNamed(kServiceTestAcknowledge) == 1; }));
  settle();
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"data A1 yo mailto:a@example.com"});
  ASSERT_EQ(callsNamed(kServiceTestAcknowledge), 1u);
  const Value::Array& acknowledgement = lastCallNamed(kServiceTestAcknowledge)->arguments;
  ASSERT_EQ(acknowledgement.size(), 8u);
  // The storage GUID and the priority come back from the message's context, S-1 and 300; the
  // message's own GUID, G-1, is not what belongs at this index.
  EXPECT_EQ(acknowledgement[0].as<std::string>(), "S-1");
  EXPECT_EQ(acknowledgement[2].as<std::string>(), "A1");
  EXPECT_EQ(acknowledgement[5].as<int64_t>(), 300);

  // A switch of the paired device for this service: the delegate's two acknowledgements count once.
  delegate_->heard.clear();
  // Installed after the data part, so the records counted below come from the switch. The scoped
  // object keeps the sink in place until the test ends, so it has to stay a named local.
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  emit("didSwitchActivePairedDevice:forService:wasHandled:", {Value("D-2"), Value(kServiceTestName), Value(false)});
  ASSERT_TRUE(runUntil([&] { return !delegate_->heard.empty(); }));
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"switch D-2"});
  size_t acknowledged = 0;
  for (const hvx::LogRecord& record : sink->records()) {
    // The acknowledgement is seen here through its log line, so the wording is part of the test: a
    // change to that message in the framework brings the count to 0.
    acknowledged += record.text.find("the switch of the paired device is acknowledged") != std::string::npos;
  }
  EXPECT_EQ(acknowledged, 1u);
}

// halvixd sends the set-up's accounts before it answers the set-up: a delegate sending as soon as
// it hears of them is not refused as unconnected, and its send reaches the daemon once set up.
TEST_F(HVXServiceFrameworkTest, ASendOnTheSetUpsAccountsGoesEvenBeforeTheSetUpIsAnswered) {
  // Both settings must be in place before the service connects, since the first set-up request
  // already uses them.
  setupEventFirst_ = true;
  delegate_->sendOnAccounts = true;
  startDaemon();
  service_ = HVXService::initWithService(kServiceTestName);
  ASSERT_TRUE(service_);
  service_->addDelegateQueue(delegate_, platform::Queue::main());
  ASSERT_TRUE(runUntil([&] { return !delegate_->heard.empty(); }));
  // The delegate tries its send before it records the accounts, so the first line is the outcome
  // of the send: accepted, although the set-up answer is still held.
  EXPECT_EQ(delegate_->heard.front(), "flushed");
  settle();
  // An accepted send is therefore kept in the client for now. The settle before this gives a
  // message sent too early the time to arrive and be counted.
  EXPECT_EQ(callsNamed(kServiceTestSend), 0u) << "nothing goes before the set-up is answered";
  ASSERT_TRUE(heldSetUpReply_ && client_);
  // Sending the held answer is the one thing that changes here; the send kept back must follow
  // from it, without another call by the delegate.
  client_->sendReply(std::move(*heldSetUpReply_));
  ASSERT_TRUE(runUntil([&] { return callsNamed(kServiceTestSend) == 1; }));
}

// The set-up's accounts came, its answer never does: the service that counted itself connected on
// hearing them is told the connection ended, with no account, and refuses sends.
TEST_F(HVXServiceFrameworkTest, AConnectionEndingBeforeTheSetUpIsAnsweredLeavesTheServiceDisconnected) {
  setupEventFirst_ = true;
  startDaemon();
  // The delegate is passed at creation here instead of being added afterwards, so it is in place
  // before any account can be heard.
  service_ = HVXService::initWithServiceDelegateQueue(kServiceTestName, delegate_, platform::Queue::main());
  ASSERT_TRUE(service_);
  // The service already reports itself connected on the accounts alone, while its answer is still
  // held. That is the state the rest of the test takes away.
  ASSERT_TRUE(runUntil([&] { return service_->isConnected() && !delegate_->heard.empty(); }));
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"accounts A1"});
  delegate_->heard.clear();
  // The held answer is given up before the endpoint stops, so the client cannot get it in the
  // course of the shutdown.
  heldSetUpReply_.reset();
  stopDaemon();
  ASSERT_TRUE(runUntil([&] { return !service_->isConnected() && !delegate_->heard.empty(); }));
  // The bare word is the delegate's line for an empty account list; it is how the end of the
  // connection reaches the delegate.
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"accounts"});
  EXPECT_TRUE(service_->accounts().empty());
  std::string identifier;
  std::optional<HVXError> error;
  EXPECT_FALSE(service_->sendDataToDestinationsPriorityOptionsIdentifierError(hvx::Data{1}, {"d"}, 200, {}, &identifier,
                                                                             &error));
  ASSERT_TRUE(error);
  // The error must say that there is no connection. A send with no usable account could fail as
  // well, so the code is checked and not just the refusal.
  EXPECT_EQ(error->code(), HVXClientErrorNotConnected);
}

TEST_F(HVXServiceFrameworkTest, WhileTheDaemonIsAwaySendsAreRefusedAndItConnectsAgainWhenItIsBack) {
  startDaemon();
  connectService();
  delegate_->heard.clear();
  stopDaemon();
  // The lost connection and the delegate's empty account list are awaited separately, because the
  // delegate is told through its queue and may hear later.
  ASSERT_TRUE(runUntil([&] { return !service_->isConnected(); }));
  ASSERT_TRUE(runUntil([&] { return !delegate_->heard.empty(); }));
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"accounts"});
  std::string identifier;
  std::optional<HVXError> error;
  EXPECT_FALSE(service_->sendDataToDestinationsPriorityOptionsIdentifierError(hvx::Data{1}, {"d"}, 200, {}, &identifier,
                                                                             &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), HVXClientErrorNotConnected);

  // Back again: the framework tries on its own, every few seconds.
  engine_.advance(hvx::client::HVXDaemonClient::kReconnectSeconds);
  // The first interval passes with no endpoint there, so a try made in it finds nothing. The
  // client must go on trying after that for the rest of the test to work.
  settle();
  startDaemon();
  delegate_->heard.clear();
  // The daemon is back, but the client is not told so; the engine's clock has to reach the next
  // try before it connects.
  engine_.advance(hvx::client::HVXDaemonClient::kReconnectSeconds);
  ASSERT_TRUE(runUntil([&] { return service_->isConnected() && !delegate_->heard.empty(); }));
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"accounts A1"});
  // One set-up from the start and one from the reconnection: the new connection asks again instead
  // of relying on what the old one had heard.
  EXPECT_EQ(setupInfos_.size(), 2u);
}

TEST_F(HVXServiceFrameworkTest, TheLocalDeviceInfoIsAnsweredOnceOrNoneAfterTheBound) {
  startDaemon();
  // Set before the request, because the endpoint looks at it at the moment the request arrives. No
  // service object is opened in this test: the manager reaches the daemon by itself.
  deviceInfo_ = Value(hvx::ValueDictionary{{"name", Value("this device")}});
  std::vector<std::optional<hvx::ValueDictionary>> answers;
  HVXPairedDeviceManager::sharedInstance()->getLocalDeviceInfoWithCompletionBlockQueue(
      [&](const std::optional<hvx::ValueDictionary>& info) { answers.push_back(info); }, platform::Queue::main());
  ASSERT_TRUE(runUntil([&] { return !answers.empty(); }));
  // Passes the time limit after the answer has come, to see that the limit does not call the block
  // a second time with nothing.
  engine_.advance(HVXPairedDeviceManager::kAnswerSeconds);
  settle();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], deviceInfo_->dictionaryValue() ? std::optional(*deviceInfo_->dictionaryValue()) : std::nullopt);

  // A daemon that does not answer: none, once, after the bound.
  deviceInfo_.reset();
  answers.clear();
  HVXPairedDeviceManager::sharedInstance()->getLocalDeviceInfoWithCompletionBlockQueue(
      [&](const std::optional<hvx::ValueDictionary>& info) { answers.push_back(info); }, platform::Queue::main());
  // The count covers the whole test, so 2 means this second request has arrived. The clock moves
  // on only after that, so the time-out cannot come before the daemon had the request.
  ASSERT_TRUE(runUntil([&] { return callsNamed("getLocalDeviceInfo") == 2; }));
  // The daemon has the request and stays silent, yet nothing is reported early: the empty answer
  // has to come from the time limit.
  EXPECT_TRUE(answers.empty());
  engine_.advance(HVXPairedDeviceManager::kAnswerSeconds);
  ASSERT_TRUE(runUntil([&] { return !answers.empty(); }));
  EXPECT_EQ(answers, std::vector<std::optional<hvx::ValueDictionary>>{std::nullopt});

  // Setting the info takes no block and gets no answer in this test; that the daemon receives the
  // call is all there is to check.
  HVXPairedDeviceManager::sharedInstance()->setPairedDeviceInfo(hvx::ValueDictionary{{"name", Value("peer")}});
  ASSERT_TRUE(runUntil([&] { return callsNamed("setPairedDeviceInfo:") == 1; }));
}

TEST_F(HVXServiceFrameworkTest, TheIDQueryGivesTheStatusesTheQueryEndpointAnswers) {
  // The query has an endpoint of its own, so the daemon's client endpoint is not started for this
  // test.
  startQueryEndpoint();
  // The second destination has text where a status number belongs. It must be left out of the
  // result, without spoiling the first.
  statuses_ = Value(hvx::ValueDictionary{{"mailto:b@example.com", Value(int64_t{1})}, {"tel:+1", Value("odd")}});
  // The result is the return value itself, with no block and no runUntil around the call, so the
  // answer has to be in when the call returns.
  const std::map<std::string, int64_t> statuses =
      HVXIDQueryController::sharedInstance()->_refreshIDStatusForDestinationsServiceListenerID(
          {"mailto:b@example.com", "tel:+1"}, kServiceTestName, "listener-1");
  EXPECT_EQ(statuses, (std::map<std::string, int64_t>{{"mailto:b@example.com", 1}}));
  ASSERT_EQ(queries_.size(), 1u);
  EXPECT_EQ(Value(queries_[0]).get<bool>("id-status-query"), true);
  // The listener ID given by the caller travels as the query's transaction ID.
  EXPECT_EQ(Value(queries_[0]).get<std::string>("transactionID"), "listener-1");
  stopDaemon();
  // With the endpoint cancelled the result is an empty map, so a caller cannot tell a failed query
  // from one that found no status.
  EXPECT_TRUE(HVXIDQueryController::sharedInstance()
                  ->_refreshIDStatusForDestinationsServiceListenerID({"mailto:b@example.com"}, kServiceTestName, "l")
                  .empty());
}

TEST_F(HVXServiceFrameworkTest, TheActivePairedDeviceComesFromTheSetUpAndFollowsEachSwitch) {
  startDaemon();
  // The set-up is copied out, extended and put back before the service connects; a change made
  // after the set-up request would not reach it.
  hvx::ValueDictionary setup = *setup_.dictionaryValue();
  setup.set("activeDeviceUniqueID", Value("D-1"));
  setup_ = Value(std::move(setup));
  connectService();
  std::vector<HVXServiceDevice> devices = service_->devices();
  // The set-up has no dependentDevices at all, so the active device's ID alone must yield an
  // entry, marked as active and default.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].uniqueID, "D-1");
  EXPECT_TRUE(devices[0].isActive);
  EXPECT_TRUE(devices[0].isDefaultPairedDevice);
  // A Local account reaches the paired device under the default paired device's destination.
  EXPECT_EQ(HVXCopyIDForDevice(devices[0]), std::string(HVXDefaultPairedDevice));
  // Works through the three results on one device: a default device gives the shared default
  // destination, one that is not gives "device:" and its ID, and one without an ID gives none.
  HVXServiceDevice notDefault = devices[0];
  notDefault.isDefaultPairedDevice = false;
  EXPECT_EQ(HVXCopyIDForDevice(notDefault), "device:D-1");
  notDefault.uniqueID.clear();
  EXPECT_FALSE(HVXCopyIDForDevice(notDefault));
  ASSERT_TRUE(service_->deviceForFromID("device:D-1"));
  EXPECT_EQ(service_->deviceForFromID("device:D-1")->uniqueID, "D-1");
  // The lookup needs both the "device:" prefix and a known ID. The cases are a wrong ID, a missing
  // prefix, another prefix and an empty string.
  for (const char* other : {"device:D-2", "D-1", "token:D-1", ""}) {
    EXPECT_FALSE(service_->deviceForFromID(other)) << other;
  }

  delegate_->heard.clear();
  emit("didSwitchActivePairedDevice:forService:wasHandled:", {Value("D-2"), Value(kServiceTestName), Value(false)});
  ASSERT_TRUE(runUntil([&] { return !delegate_->heard.empty(); }));
  // The list follows the switch itself: D-1 had no entry of its own and was listed only for being
  // active, so it is gone once D-2 takes its place.
  EXPECT_FALSE(service_->deviceForFromID("device:D-1"));
  ASSERT_TRUE(service_->deviceForFromID("device:D-2"));
  // A switch of another service's device leaves this one.
  emit("didSwitchActivePairedDevice:forService:wasHandled:", {Value("D-3"), Value("com.example.other"), Value(false)});
  // Nothing is expected to follow from the other service's switch, so the test lets time pass and
  // then checks that D-2 is still the one device.
  settle();
  ASSERT_EQ(service_->devices().size(), 1u);
  EXPECT_EQ(service_->devices()[0].uniqueID, "D-2");
}

// The daemon sends a connection's set-up once: a service the process opens after it (another, or
// a second object of one already open) starts from what the connection heard, the events since
// included, and is connected at once.
TEST_F(HVXServiceFrameworkTest, AServiceOpenedAfterTheSetUpHearsItsAccountsAndSendsFromThem) {
  // Part of the set-up from the start, though no service object is opened for it until the
  // connection is up and has heard more events.
  constexpr const char* kLater = "com.example.service-later";
  hvx::ValueDictionary setup = *setup_.dictionaryValue();
  // The inner dictionaries are copied, extended and set again, so the service under test keeps its
  // own accounts next to the new ones.
  hvx::ValueDictionary services = *setup.find("serviceInfo")->dictionaryValue();
  services.set(kLater, Value(Value::Array{serviceTestAccount("L1", kLater), serviceTestAccount("L2", kLater)}));
  hvx::ValueDictionary enabled = *setup.find("enabledAccountsInfo")->dictionaryValue();
  // L1 alone is enabled at first; L2 follows by an event, so a service that starts from the bare
  // set-up would show the wrong accounts.
  enabled.set(kLater, Value(Value::Array{Value("L1")}));
  setup.set("serviceInfo", Value(std::move(services)));
  setup.set("enabledAccountsInfo", Value(std::move(enabled)));
  setup.set("activeDeviceUniqueID", Value("D-1"));
  setup_ = Value(std::move(setup));
  startDaemon();
  connectService();
  // An event of the later service before it is opened, then one of the open service: once that
  // is heard, so is the first.
  emit("accountEnabled:onService:", {Value("L2"), Value(kLater)});
  emit("accountEnabled:onService:", {Value("A2"), Value(kServiceTestName)});
  // Two lines: "accounts A1" from connecting and the new one. The event for the later service adds
  // none, as no object for it exists yet.
  ASSERT_TRUE(runUntil([&] { return delegate_->heard.size() == 2; }));
  EXPECT_EQ(delegate_->heard.back(), "accounts A1 A2");

  auto laterDelegate = std::make_shared<ServiceTestDelegate>();
  std::shared_ptr<HVXService> later = HVXService::initWithServiceDelegateQueue(kLater, laterDelegate, platform::Queue::main());
  auto againDelegate = std::make_shared<ServiceTestDelegate>();
  std::shared_ptr<HVXService> again =
      HVXService::initWithServiceDelegateQueue(kServiceTestName, againDelegate, platform::Queue::main());
  ASSERT_TRUE(later && again);
  // Both new objects must be connected and must have told their own delegates; neither gets help
  // from a further event sent by the daemon.
  ASSERT_TRUE(runUntil([&] {
    return later->isConnected() && again->isConnected() && !laterDelegate->heard.empty() && !againDelegate->heard.empty();
  }));
  // L2 was enabled before this service was opened, so the connection must have kept the event for
  // it.
  EXPECT_EQ(laterDelegate->heard, std::vector<std::string>{"accounts L1 L2"});
  EXPECT_EQ(againDelegate->heard, std::vector<std::string>{"accounts A1 A2"});
  ASSERT_EQ(later->devices().size(), 1u);
  EXPECT_EQ(later->devices()[0].uniqueID, "D-1");
  EXPECT_EQ(setupInfos_.size(), 1u) << "no second set-up";
  ASSERT_TRUE(runUntil([&] { return callsNamed("setListenerServices:commands:capabilities:") > 0; }));
  // The whole list is compared: each name stands once, although two objects share one of them, and
  // the later service comes first, which is the order of the names and not the order of opening.
  EXPECT_EQ(lastCallNamed("setListenerServices:commands:capabilities:")->arguments.at(0),
            Value(Value::Array{Value(kLater), Value(kServiceTestName)}));

  std::string identifier;
  std::optional<HVXError> error;
  ASSERT_TRUE(later->sendDataToDestinationsPriorityOptionsIdentifierError(hvx::Data{'l'}, {"d"}, 300, {}, &identifier,
                                                                          &error));
  ASSERT_TRUE(runUntil([&] { return callsNamed(kServiceTestSend) == 1; }));
  // Both L1 and L2 are active by now and the send takes the first of them.
  EXPECT_EQ(lastCallNamed(kServiceTestSend)->arguments.at(0).get<std::string>("accountUUID"), "L1");
  settle();
  EXPECT_EQ(delegate_->heard.size(), 2u) << "the open service hears nothing of the later ones: "
                                         << ::testing::PrintToString(delegate_->heard);
}

TEST_F(HVXServiceFrameworkTest, WithoutAnActivePairedDeviceTheServiceKnowsNoDevice) {
  startDaemon();
  connectService();
  EXPECT_TRUE(service_->devices().empty());
  // The prefix with nothing behind it must not match the missing device, whose ID would be empty
  // as well.
  EXPECT_FALSE(service_->deviceForFromID("device:"));
}

// halvixd announces a switch of its active paired device to every client with the one-argument
// event: each service object of the connection hears it as a switch, acknowledged once each, and
// follows it; a service opened afterwards starts on the new device.
TEST_F(HVXServiceFrameworkTest, TheDaemonsSwitchForEveryServiceReachesEachServiceOfTheConnection) {
  // This service has no entry in the set-up, so it has no accounts; a switch for every service
  // must reach it nonetheless.
  constexpr const char* kSwitchOther = "com.example.service-switch";
  hvx::ValueDictionary setup = *setup_.dictionaryValue();
  setup.set("activeDeviceUniqueID", Value("D-1"));
  setup_ = Value(std::move(setup));
  startDaemon();
  connectService();
  auto otherDelegate = std::make_shared<ServiceTestDelegate>();
  std::shared_ptr<HVXService> other =
      HVXService::initWithServiceDelegateQueue(kSwitchOther, otherDelegate, platform::Queue::main());
  ASSERT_TRUE(other);
  // The wait is for the connection alone, because a service without accounts need not tell its
  // delegate anything.
  ASSERT_TRUE(runUntil([&] { return other->isConnected(); }));
  // Lets lines from connecting arrive before both lists are cleared; a late one would otherwise be
  // taken for part of the switch.
  settle();
  delegate_->heard.clear();
  otherDelegate->heard.clear();

  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  emit("didSwitchActivePairedDevice:", {Value("D-2")});
  ASSERT_TRUE(runUntil([&] { return !delegate_->heard.empty() && !otherDelegate->heard.empty(); }));
  settle();
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"switch D-2"});
  EXPECT_EQ(otherDelegate->heard, std::vector<std::string>{"switch D-2"});
  // Both objects are checked for the old device as well as the new one, since a service that
  // merely added D-2 would still find D-1.
  for (const std::shared_ptr<HVXService>& service : {service_, other}) {
    EXPECT_FALSE(service->deviceForFromID("device:D-1")) << service->service();
    EXPECT_TRUE(service->deviceForFromID("device:D-2")) << service->service();
  }
  size_t acknowledged = 0;
  for (const hvx::LogRecord& record : sink->records()) {
    acknowledged += record.text.find("the switch of the paired device is acknowledged") != std::string::npos;
  }
  // Each delegate acknowledges twice, four calls in all, and each service counts its own once.
  EXPECT_EQ(acknowledged, 2u) << "once for each service";

  auto laterDelegate = std::make_shared<ServiceTestDelegate>();
  std::shared_ptr<HVXService> later =
      HVXService::initWithServiceDelegateQueue("com.example.service-after-switch", laterDelegate, platform::Queue::main());
  ASSERT_TRUE(later);
  ASSERT_TRUE(runUntil([&] { return later->isConnected(); }));
  ASSERT_EQ(later->devices().size(), 1u);
  // The set-up named D-1 and this service was opened after the switch, so D-2 can come only from
  // what the connection kept up to date.
  EXPECT_EQ(later->devices()[0].uniqueID, "D-2");

  // A switch to no device (the daemon names none) leaves no device; one of the wrong shape is
  // not a switch.
  delegate_->heard.clear();
  // This one has a second argument where the event takes one, so it is passed over. The valid
  // event sent after it ends the wait, and the single line "switch " shows that D-3 left no trace.
  emit("didSwitchActivePairedDevice:", {Value("D-3"), Value(kServiceTestName)});
  emit("didSwitchActivePairedDevice:", {Value()});
  ASSERT_TRUE(runUntil([&] { return !delegate_->heard.empty(); }));
  settle();
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"switch "});
  EXPECT_TRUE(service_->devices().empty());
}

// A device's nearby state is what the daemon publishes under the device's notify name: read at
// each call, and a post of the name tells the delegates when the list changed.
TEST_F(HVXServiceFrameworkTest, TheDevicesComeFromTheAccountsAndTheirNearbyStateFromTheDaemonsDeviceState) {
  const std::filesystem::path notifyDirectory = root_.path() / "run" / "notify";
  // The framework's notify object is replaced before the service connects, so that the service
  // works in this test's own directory. The second object below uses the same directory and plays
  // the daemon.
  hvx::Instances::installForTesting<platform::SystemNotify>(platform::SystemNotify::create(notifyDirectory));
  std::shared_ptr<platform::SystemNotify> daemonSide = platform::SystemNotify::create(notifyDirectory);
  // The name is the prefix, a dash and the device's ID; it must match what the framework builds
  // for W-1, or the posts go unheard.
  const std::string name = std::string(HVXDeviceStateTokenPrefix) + "-W-1";
  const platform::SystemNotify::Token token = daemonSide->registerCheck(name);
  auto publish = [&](uint64_t state) {
    // The state is stored before the post, because whoever hears the post reads the state at once
    // and would otherwise find the old one.
    ASSERT_TRUE(daemonSide->setState(token, state));
    ASSERT_TRUE(daemonSide->post(name));
  };

  hvx::ValueDictionary setup = *setup_.dictionaryValue();
  // Builds the same device with a chosen version, so the set-up can carry 3 and the later event 4
  // with nothing else different.
  auto entry = [](uint64_t version) {
    return Value(hvx::ValueDictionary{{std::string(HVXDevicePropertyIdentifierOverride), Value("W-1")},
                                      {std::string(HVXDevicePropertyDefaultPairedDevice), Value(true)},
                                      {std::string(HVXDeviceServicePropertyMinCompatibilityVersion), Value(version)}});
  };
  setup.set("dependentDevices", Value(hvx::ValueDictionary{{"A1", Value(Value::Array{entry(3)})}}));
  setup.set("activeDeviceUniqueID", Value("W-1"));
  setup_ = Value(std::move(setup));
  startDaemon();
  connectService();
  // connectService() waits for the accounts and not for the devices, which the delegate records in
  // a list of their own, so they need a wait here.
  ASSERT_TRUE(runUntil([&] { return !delegate_->devicesHeard.empty(); }));
  EXPECT_EQ(delegate_->devicesHeard, std::vector<std::string>{"devices W-1 v3"});
  ASSERT_EQ(service_->devices().size(), 1u);
  EXPECT_FALSE(service_->devices()[0].isNearby);
  // Found although the letter case differs from the entry's W-1.
  ASSERT_TRUE(service_->deviceForFromID("device:w-1"));
  EXPECT_EQ(service_->deviceForFromID("device:W-1")->serviceMinCompatibilityVersion, 3);

  // Nearby, and then the other bits only: told once each time the list changes.
  publish(kHVXDeviceStatePropertiesIsNearby | kHVXDeviceStatePropertiesIsConnected);
  ASSERT_TRUE(runUntil([&] { return delegate_->devicesHeard.size() == 2; }));
  EXPECT_EQ(delegate_->devicesHeard.back(), "devices W-1 nearby v3");
  EXPECT_TRUE(service_->devices()[0].isNearby);
  // The connected bit goes and the nearby bit stays. The list the delegate would be given is the
  // same as before, so the count must remain at 2.
  publish(kHVXDeviceStatePropertiesIsNearby);
  settle();
  EXPECT_EQ(delegate_->devicesHeard.size(), 2u);
  // With no bit set the device stays in the list and just stops being nearby: it is the account's
  // entry that keeps it there.
  publish(0);
  ASSERT_TRUE(runUntil([&] { return delegate_->devicesHeard.size() == 3; }));
  EXPECT_EQ(delegate_->devicesHeard.back(), "devices W-1 v3");

  // The account's devices change with its events.
  emit("account:dependentDevicesUpdated:", {Value("A1"), Value(Value::Array{entry(4)})});
  ASSERT_TRUE(runUntil([&] { return delegate_->devicesHeard.size() == 4; }));
  // The version is now 4 and the device is still not nearby: the new entry does not disturb the
  // state read from the notify name.
  EXPECT_EQ(delegate_->devicesHeard.back(), "devices W-1 v4");
  // The service goes before the instances are reset, so the notify object installed above is there
  // for as long as the service lives.
  service_.reset();
  hvx::Instances::resetForTesting();
}
