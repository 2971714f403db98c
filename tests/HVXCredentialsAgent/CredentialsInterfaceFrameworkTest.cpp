// The credentials service interface on the real client framework, against a daemon endpoint this
// test plays on the test engine: what the interface sends is a send the framework accepts, to the
// daemon's active paired device (under the default paired device's destination), with its
// options; a failed last update of an ID query fails it; what the paired device sends reaches the
// handlers and is answered; while the service has no enabled account messages wait for one.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXCredentialsAgent/HVXCredentialsDaemonHVXInterface.h"
#include "HVXCredentialsAgent/HVXCredentialsServicePort.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialMessage.h"
#include "platform/client/HVXDaemonClient.h"
#include "platform/client/HVXService.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/ipc/IpcListener.h"
#include "platform/ipc/QLBrask.h"
#include "platform/messaging/UUIDData.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::Value;

constexpr const char* kCredFwService = "com.vexlo.private.ferrix.hvxcredentials";
constexpr const char* kCredFwSend = "sendMessageWithSendParameters:";
// The arguments given to emit() have to follow the parts of the selector one for one: seven for an
// update, six for received data.
constexpr const char* kCredFwUpdate =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
constexpr const char* kCredFwData = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";

// Builds the set-up the daemon sends: one account, L1, of the service, and D-1 as the active
// device. With `enabled` false the account is still listed, but no ID is among the enabled ones.
Value credFwSetup(bool enabled) {
  Value::Array infos{Value(hvx::ValueDictionary{{"UniqueID", Value("L1")},
                                                {"ServiceName", Value(kCredFwService)},
                                                {"AccountType", Value(int64_t{2})}})};
  Value::Array enabledIDs;
  if (enabled) enabledIDs.push_back(Value("L1"));
  return Value(hvx::ValueDictionary{
      {"serviceInfo", Value(hvx::ValueDictionary{{kCredFwService, Value(std::move(infos))}})},
      {"enabledAccountsInfo", Value(hvx::ValueDictionary{{kCredFwService, Value(std::move(enabledIDs))}})},
      {"activeDeviceUniqueID", Value("D-1")}});
}

// Plays the daemon and runs the client framework in one process. Both ends work on the main queue,
// so nothing moves between them until a test runs the engine. Each test calls start() first, then
// reads what the interface sent from sends_ and plays the daemon's side with emit() or deliver().
class CredentialsInterfaceFrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ready()); }
  void TearDown() override {
    // The delegate is removed while service and interface both still exist; either may be null
    // when start() stopped early.
    if (service_ && interface_) service_->removeDelegate(interface_);
    interface_.reset();
    service_.reset();
    // The shared client outlives a single test, so it is reset here to keep the next one from
    // using a connection to this test's daemon.
    hvx::client::HVXDaemonClient::resetSharedForTesting();
    if (daemon_) daemon_->cancel();
    client_.reset();
    // Work queued by the cancellation runs while the listener and the fixture its handler points
    // to are still there.
    engine_.runReady();
    daemon_.reset();
  }

  // The daemon's client endpoint: the set-up is answered with `setup_`; sends are recorded.
  void start(bool enabled) {
    // Stored before the listener exists, because its handler sends this value as soon as a client
    // asks for the set-up.
    setup_ = credFwSetup(enabled);
    std::string error;
    daemon_ = platform::IpcListener::create(
        kHVXDaemonAuthGrantPortName, platform::Queue::main(),
        [this](const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event) {
          if (event.type != platform::IpcPeerEvent::Type::message || !event.message) return;
          const Value body(event.message->body());
          // The set-up takes two steps: a reply to the request itself, then the information as a
          // separate event. client_ has to be set before that event, as emit() sends through it.
          if (body.get<bool>("setup-request") == true) {
            if (std::optional<platform::IpcMessage> reply = QLBraskCreateReply(*event.message)) {
              connection->sendReply(std::move(*reply));
            }
            client_ = connection;
            emit("setupCompleteWithInfo:", {setup_});
            return;
          }
          // Only the first argument, the send parameters, is kept; messages with other selectors
          // are dropped.
          if (body.get<std::string>("selector") == kCredFwSend) {
            Value::Array arguments = body.get<Value::Array>("arguments").value_or(Value::Array());
            if (!arguments.empty()) sends_.push_back(arguments[0]);
          }
        },
        [](const std::string&) {}, platform::PeerCredentialSource::production(), &error);
    ASSERT_TRUE(daemon_) << error;
    daemon_->resume();
    service_ = HVXService::initWithService(kCredFwService);
    ASSERT_TRUE(service_);
    interface_ = HVXCredentialsDaemonHVXInterface::create(HVXCredentialsServicePort::forService(service_));
    // Callbacks come on the main queue, the one the engine runs, so tests can touch their own
    // variables in them without locking.
    service_->addDelegateQueue(interface_, platform::Queue::main());
    // Requests made earlier could find no connection or no device yet, so start() returns only
    // when both are there or the wait has failed.
    ASSERT_TRUE(engine_.runUntil([&] { return service_->isConnected() && !service_->devices().empty(); }, 5));
  }
  // A failed assertion here leaves only this function, not the test that called it; the test goes
  // on with the failure recorded.
  void emit(const std::string& selector, Value::Array arguments) {
    ASSERT_TRUE(client_);
    client_->send(platform::IpcMessage(
        hvx::ValueDictionary{{"selector", Value(selector)}, {"arguments", Value(std::move(arguments))}},
        platform::FrameKind::event));
  }
  void deliver(const hvx::ValueDictionary& message, const std::string& guid, const std::string& fromID = "device:D-1") {
    emit(kCredFwData, {Value(*HVXRemoteCredentialEncodeMessage(message)), Value(guid), Value(kCredFwService),
                       Value("to"), Value(fromID), Value(hvx::ValueDictionary{})});
  }
  bool runUntil(const std::function<bool()>& done) { return engine_.runUntil(done, 5); }
  // The condition is never true, so the engine runs for the whole limit. Used before checking that
  // nothing more has arrived, which no awaited condition could show.
  void settle() { engine_.runUntil([] { return false; }, 0.2); }
  // Missing or undecodable data gives an empty dictionary, so a test fails on its expectations
  // instead of on an empty optional.
  hvx::ValueDictionary messageOf(const Value& send) const {
    return HVXRemoteCredentialDecodeMessage(send.get<hvx::Data>("data").value_or(hvx::Data{})).value_or(hvx::ValueDictionary{});
  }

  // Declared first and so destroyed last, after the connections and the service that use its
  // queue.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-credentials-framework"};
  std::shared_ptr<platform::IpcListener> daemon_;
  std::shared_ptr<platform::IpcConnection> client_;
  Value setup_;
  // Parameters of each send in order of arrival; the tests index into it.
  std::vector<Value> sends_;
  std::shared_ptr<HVXService> service_;
  std::shared_ptr<HVXCredentialsDaemonHVXInterface> interface_;
};

}  // namespace

// Follows two requests with different ends: the ID query fails through a delivery update, with no
// reply, while the device-info request stays open until the paired device answers it.
TEST_F(CredentialsInterfaceFrameworkTest, RequestsReachTheDaemonAsSendsToThePairedDeviceAndAFailedQueryFails) {
  start(true);
  std::vector<std::string> outcomes;
  // Makes a completion that notes its outcome as one string, such as "query 0 failed". The name is
  // captured by value because the callback runs long after record() has returned.
  auto record = [&outcomes](const std::string& name) {
    return [&outcomes, name](uint32_t command, std::optional<hvx::ValueDictionary>, bool success) {
      outcomes.push_back(name + " " + std::to_string(command) + (success ? " ok" : " failed"));
    };
  };
  const std::string query = interface_->sendRequest(kHVXRemoteCredentialCommandRequestIDStatus,
                                                    {{std::string(HVXRemoteCredentialKeyIDs), Value(Value::Array{})}},
                                                    record("query"));
  const std::string info = interface_->sendRequest(kHVXRemoteCredentialCommandRequestDeviceInfo, {}, record("info"));
  ASSERT_TRUE(runUntil([&] { return sends_.size() == 2; }));
  // Acceptance by the framework must not complete a request; only a reply or a failed delivery
  // does.
  EXPECT_TRUE(outcomes.empty()) << "both sends were accepted";

  EXPECT_EQ(sends_[0].get<Value::Array>("destinations"), (Value::Array{Value(std::string(HVXDefaultPairedDevice))}));
  EXPECT_EQ(sends_[0].get<std::string>("accountUUID"), "L1");
  EXPECT_EQ(sends_[0].get<int64_t>("priority"), 300);
  EXPECT_EQ(sends_[0].get<double>("timeout"), 15.0);
  // One ID serves in three places: as bytes in messageUUID, as text in the send's identifier, and
  // inside the message, where a reply repeats it.
  EXPECT_EQ(sends_[0].get<hvx::Data>("messageUUID"), HVXGetUUIDData(query));
  EXPECT_EQ(sends_[0].get<std::string>("identifier"), query);
  // An absent option counts as false here.
  EXPECT_FALSE(sends_[0].get<bool>("enforceRemoteTimeouts").value_or(false));
  EXPECT_EQ(Value(messageOf(sends_[0])).get<std::string>(HVXRemoteCredentialKeyUniqueID), query);
  EXPECT_EQ(sends_[1].get<Value::Array>("destinations"), (Value::Array{Value(std::string(HVXDefaultPairedDevice))}));
  EXPECT_EQ(sends_[1].get<std::string>("queueOneIdentifier"), "HVXRemoteCredentialCommandRequestDeviceInfo");
  // The device-info request may wait as long as the framework allows, unlike the query with its
  // limit of 15.
  EXPECT_EQ(sends_[1].get<double>("timeout"), HVXMaxMessageTimeout);

  // The ID query's delivery failed: its last update fails it; the device-info request waits on.
  emit(kCredFwUpdate, {Value(query), Value(), Value("L1"), Value(int64_t{12}), Value(), Value(true), Value()});
  ASSERT_TRUE(runUntil([&] { return !outcomes.empty(); }));
  // With no reply there is no response command to report, so the completion gets 0.
  EXPECT_EQ(outcomes, std::vector<std::string>{"query 0 failed"});

  // The unique ID ties this answer to the open request; its command, 12, is what the completion
  // reports, giving "info 12 ok".
  hvx::ValueDictionary answer{{std::string(HVXRemoteCredentialKeyCommand), Value(uint64_t{12})},
                              {std::string(HVXRemoteCredentialKeyUniqueID), Value(info)},
                              {std::string(HVXRemoteCredentialKeySuccess), Value(true)}};
  deliver(answer, "G-1", "device:D-2");  // not the default paired device
  deliver(answer, "G-2");
  ASSERT_TRUE(runUntil([&] { return outcomes.size() == 2; }));
  // Leaves time for a further completion to show, so that the check below proves there were
  // exactly two.
  settle();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"query 0 failed", "info 12 ok"}));
}

// The same request comes from two devices, and only the one from the default paired device may
// reach the handler and be answered.
TEST_F(CredentialsInterfaceFrameworkTest, ARequestOfThePairedDeviceIsAnsweredToIt) {
  start(true);
  std::vector<std::string> served;
  interface_->setRequestHandler(kHVXRemoteCredentialCommandFetchQLPX,
                                [&](const hvx::ValueDictionary&, const HVXCredentialRequestOrigin& origin) {
                                  served.push_back(origin.deviceUniqueID);
                                  // The handler gives only the origin and its own keys; the
                                  // response command and the request's ID are added by the
                                  // interface, as the checks below show.
                                  interface_->sendResponse(
                                      origin, {{std::string(HVXRemoteCredentialKeyQalmoAccountInfo), Value(Value::Array{})}});
                                });
  const hvx::ValueDictionary request{{std::string(HVXRemoteCredentialKeyCommand), Value(uint64_t{9})},
                                     {std::string(HVXRemoteCredentialKeyUniqueID), Value("REQ-9")}};
  deliver(request, "G-1", "device:D-7");
  deliver(request, "G-2");
  ASSERT_TRUE(runUntil([&] { return sends_.size() == 1; }));
  // Gives a second response time to arrive, although one send has already been seen.
  settle();
  // D-7 sent first, yet only D-1 is listed: its request never got to the handler.
  EXPECT_EQ(served, std::vector<std::string>{"D-1"});
  EXPECT_EQ(sends_[0].get<Value::Array>("destinations"), (Value::Array{Value(std::string(HVXDefaultPairedDevice))}));
  const Value response(messageOf(sends_[0]));
  // The response to command 9 carries command 10 and repeats REQ-9, which lets the asking side
  // match it to its request.
  EXPECT_EQ(response.get<uint64_t>(HVXRemoteCredentialKeyCommand), 10u);
  EXPECT_EQ(response.get<std::string>(HVXRemoteCredentialKeyUniqueID), "REQ-9");
}

// start() still succeeds without an enabled account, since the connection and the device list do
// not depend on one. The request is then held in the interface, neither sent nor failed.
TEST_F(CredentialsInterfaceFrameworkTest, WithoutAnEnabledAccountARequestWaitsForOne) {
  start(false);
  std::vector<std::string> outcomes;
  interface_->sendRequest(kHVXRemoteCredentialCommandFetchRA, {},
                          [&](uint32_t, std::optional<hvx::ValueDictionary>, bool success) {
                            outcomes.push_back(success ? "ok" : "failed");
                          });
  // Runs the engine first, so that an empty sends_ means the request was held and not merely that
  // it had no time to go out.
  settle();
  EXPECT_TRUE(sends_.empty());
  EXPECT_EQ(interface_->heldCount(), 1u);
  // Enabling the account is the only thing that changes here, and it alone releases the held
  // request.
  emit("accountEnabled:onService:", {Value("L1"), Value(kCredFwService)});
  ASSERT_TRUE(runUntil([&] { return sends_.size() == 1; }));
  EXPECT_EQ(interface_->heldCount(), 0u);
  // Leaving the hold is not an outcome: the request still waits for its reply.
  EXPECT_TRUE(outcomes.empty());
}
