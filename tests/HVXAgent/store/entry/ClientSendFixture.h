#pragma once

// The client send entry on the test engine with fakes around it: one account (or a Local one
// beside it) of one service, a caller whose entitlements the test sets, a route that records
// the settled message and keeps its completion, and a listener that records the updates.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/DaemonClientAccess.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/delivery/api/HVXTrafficMonitor.h"
#include "HVXAgent/pairing/api/HVXSwapletHelper.h"
#include "HVXAgent/store/entry/HVXDaemonClientSend.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/core/fakes/QuietDaemonListener.h"
#include "tests/HVXAgent/store/entry/SendEntryFakes.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"

namespace entry_test {

using namespace send_fakes;

using Strings = std::vector<std::string>;
using hvx::Value;
using hvx::ValueDictionary;

inline const std::string kService = "com.vexlo.private.sendtest";
inline const std::string kTopic = "com.vexlo.private.sendtest.topic";
inline const std::string kAccount = "ACCOUNT-1";
inline const std::string kLocalAccount = "LOCAL-1";
// Has no "device:" prefix; the cases add it where they need a destination.
inline const std::string kPaired = "PAIRED-DEVICE-1";

// Every event ignored; the two a send produces are recorded by the subclass.
using IgnoringListener = hvx::core::testing::QuietDaemonListener;

// Holds copies of the arguments, so a test can read them after the callback has returned.
struct Update {
  std::optional<std::string> identifier;
  std::optional<std::string> account;
  int64_t code = 0;
  std::optional<HVXError> error;
  bool lastCall = false;
  std::optional<ValueDictionary> context;
};

class UpdateListener final : public IgnoringListener {
 public:
  // The second string, the alternate callback ID, is not recorded; a case that wants to check it
  // needs a new field in Update.
  void messageIdentifierAlternateCallbackIDForAccountUpdatedWithResponseCodeErrorLastCallContext(
      const std::optional<std::string>& identifier, const std::optional<std::string>&,
      const std::optional<std::string>& account, int64_t code, const std::optional<HVXError>& error, bool lastCall,
      const std::optional<ValueDictionary>& context) override {
    updates.push_back({identifier, account, code, error, lastCall, context});
  }
  void messageIdentifierAlternateCallbackIDForAccountWillSendToDestinationsSkippedDestinationsRegistrationPropertyToDestinations(
      const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&,
      const std::optional<Value::Array>& picked, const std::optional<Value::Array>&,
      const std::optional<ValueDictionary>&) override {
    // A missing list is stored as an empty one, so the size of willSends still counts the calls.
    willSends.push_back(picked.value_or(Value::Array()));
  }
  std::vector<Update> updates;
  std::vector<Value::Array> willSends;
};




// Only the first method follows the allowed switch; fallback messages, server messages and queries
// are always within budget here.
class Budget final : public ::HVXTrafficMonitor {
 public:
  bool noteOutgoingMessageForServiceServiceTypeRequestor(const std::string& service, uint32_t,
                                                          const std::string&) override {
    // Noted before the answer is given, so a refused message appears in the list as well.
    noted.push_back(service);
    return allowed;
  }
  bool noteOutgoingFallbackMessageForServiceServiceTypeRequestor(const std::string&, uint32_t,
                                                                  const std::string&) override {
    return true;
  }
  bool noteOutgoingServerMessageForServiceServiceTypeRequestor(const std::string&, uint32_t,
                                                                const std::string&) override {
    return true;
  }
  bool noteQueryForServiceRequestor(const std::string&, const std::string&) override { return true; }
  bool noteQueryRequestForServiceRequestor(const std::string&, const std::string&) override { return true; }
  void noteIncomingMessageForService(const std::string&) override {}
  void noteIncomingLocalMessageForService(const std::string&) override {}
  void logState() override {}
  bool allowed = true;
  Strings noted;
};

class Swaplet final : public HVXSwapletHelper {
 public:
  bool isSwapleting() const override { return switching; }
  // No switch or reset happens here: each completes at once without an error.
  void initiateSwapletToDeviceWithCBUUIDBroadcasterCompletionBlock(const std::string&, SwitchAnnouncement,
                                                                   Completion completion) override {
    if (completion) completion(std::nullopt);
  }
  void resetCommunicationStateBeforeSwapletWithCompletionBlock(Completion completion) override {
    if (completion) completion(std::nullopt);
  }
  bool switching = false;
};

// The daemon's client side as the entry sees it: one requesting client whose registration,
// connection and launch on demand the test switches, and the registry's entitlement test.
class ClientAccess final : public hvx::core::DaemonClientAccess {
 public:
  // An unset result stands for an unregistered client. The entitlements are copied out at each
  // call, so what a test sets applies to the next request.
  std::optional<RequestingClient> requestingClientForLocalObject(const std::shared_ptr<QLLocalObject>&) override {
    if (!registered) return std::nullopt;
    return RequestingClient{entitlements, std::string("client-1"), std::nullopt, std::nullopt};
  }
  bool entitlementsAllowServiceForEntitlementForAccount(const ValueDictionary& given,
                                                        const std::optional<std::string>& service,
                                                        std::string_view entitlement,
                                                        const std::optional<std::string>& account) const override {
    // The registry's own test is used instead of a fake answer, so the dictionaries built by the
    // cases are judged by the daemon's rule. The last argument turns its warning off.
    return hvx::core::HVXDaemonClientRegistry::
        entitlementDictionaryIsEntitledToAccessServiceForEntitlementForAccountShouldWarn(given, service, entitlement,
                                                                                          account, false);
  }
  EventProxy broadcasterForLocalObjectMessageContext(const std::shared_ptr<QLLocalObject>&,
                                                     const std::shared_ptr<QLMessageContext>&) override {
    // A null listener means that the client has gone; the entry then has to choose between
    // dropping the update and broadcasting it.
    return clientConnected ? listener : nullptr;
  }
  void enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock block, const std::optional<std::string>& topic, const std::optional<std::string>&,
      std::optional<int64_t>, uint32_t, const std::shared_ptr<QLMessageContext>&) override {
    broadcastTopics.push_back(topic.value_or(std::string()));
    // The block runs at once, inside the call, with a null listener when no client could be
    // launched. The topic is recorded in both cases, so broadcastTopics counts attempts, not
    // deliveries.
    block(launchedClient ? broadcastListener : nullptr);
  }

  ValueDictionary entitlements;
  bool registered = true;
  bool clientConnected = true;
  bool launchedClient = true;
  std::shared_ptr<UpdateListener> listener = std::make_shared<UpdateListener>();
  std::shared_ptr<UpdateListener> broadcastListener = std::make_shared<UpdateListener>();
  std::vector<std::string> broadcastTopics;
};

struct Routed {
  // A copy taken at the moment of routing, so later changes to the shared parameters don't alter
  // the record.
  HVXSendParameters parameters;
  std::shared_ptr<const HVXDAccountSendMessageContext> context;
  // Only whether a callback was given; the callback itself is moved to the fixture's willSend_.
  bool hasWillSend = false;
};

class ClientSendFixture : public ::testing::Test {
 protected:
  // Installs the fakes first and creates the entry last. The default client holds only the
  // messaging entitlement for the one service, so a priority of 300 isn't kept unless the test
  // grants more.
  void SetUp() override {
    hvx::Instances::installForTesting<::HVXDServiceController>(catalogue_);
    accounts_->main = account(kAccount, 1);
    hvx::Instances::installForTesting<::HVXDAccountController>(accounts_);
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
    hvx::Instances::installForTesting<::HVXTrafficMonitor>(budget_);
    hvx::Instances::installForTesting<::HVXPairingManager>(pairing_);
    hvx::Instances::installForTesting<::HVXSwapletHelper>(swaplet_);
    clients_->entitlements =
        ValueDictionary{{std::string(kHVXMessagingEntitlement), Value(Value::Array{Value(kService)})}};
    hvx::Instances::installForTesting<hvx::core::DaemonClientAccess>(clients_);

    hvx::store::HVXDaemonClientSend::Dependencies d;
    // Records the GUID alone; the first and last arguments are ignored. Like the route below, it
    // captures this, so the entry must not outlive the fixture.
    d.deleteOutgoingMessage = [this](uint32_t, const std::string& guid, const std::optional<std::string>&) {
      deleted_.push_back(guid);
    };
    d.route = [this](std::shared_ptr<HVXSendParameters> p, std::shared_ptr<const HVXDAccountSendMessageContext> c,
                     hvx::accounts::AccountSendCallbacks::WillSend willSend, hvx::store::SendCompletion completion,
                     const hvx::store::router::AttachedFileAccess&) {
      // Tests willSend before it is moved from below; after the move its state could no longer be
      // relied on.
      routed_.push_back({*p, c, static_cast<bool>(willSend)});
      // Only the callbacks of the latest routed message are kept: a second send replaces those of
      // the first.
      completion_ = std::move(completion);
      willSend_ = std::move(willSend);
    };
    entry_ = hvx::store::HVXDaemonClientSend::create(std::move(d));
  }
  // The entry is released first, then queued work runs while the fakes are still installed and the
  // records still exist, and only then are the instances cleared.
  void TearDown() override {
    entry_.reset();
    engine_.runReady();
    hvx::Instances::resetForTesting();
  }

  static std::shared_ptr<hvx::testing::FakeAccount> account(const std::string& id, int64_t type) {
    auto a = std::make_shared<hvx::testing::FakeAccount>();
    a->uniqueIDValue = id;
    a->accountTypeValue = type;
    return a;
  }
  void setService(ValueDictionary extra) {
    catalogue_->setService(std::move(extra));
    // Accounts hold the service pointer they were given, so a new service must be handed to them
    // again. The Local account may be absent, hence the null check; one added later needs its
    // service set by the test.
    for (const auto& a : {accounts_->main, accounts_->local}) {
      if (a) a->serviceValue = catalogue_->service;
    }
  }

  // A request of the account to the destinations at the priority, run to the route.
  void send(ValueDictionary request) {
    // Only missing keys are filled in, so a case can override any of the three by putting it in
    // its request.
    if (!request.find("accountUUID")) request.set("accountUUID", Value(kAccount));
    if (!request.find("identifier")) request.set("identifier", Value("MESSAGE-1"));
    if (!request.find("destinations")) request.set("destinations", Value(Value::Array{Value("mailto:bob@example.com")}));
    entry_->sendMessageWithSendParametersMessageContext(request, std::make_shared<QLMessageContext>());
    // Repeated so that work queued during one round is picked up by a later one, which lets a send
    // of several steps reach the route.
    for (int round = 0; round < 4; ++round) engine_.runReady();
  }
  void sendTo(const Strings& destinations, ValueDictionary request = {}) {
    Value::Array list;
    for (const std::string& d : destinations) list.emplace_back(d);
    // Replaces destinations already in the request. An empty list still sets the key, so send()
    // doesn't fill in its default.
    request.set("destinations", Value(std::move(list)));
    send(std::move(request));
  }

  // Declared first, so it is built before the other members and destroyed after them.
  platform::TestEngine engine_;
  std::shared_ptr<OneService> catalogue_ = std::make_shared<OneService>(kService, kTopic);
  std::shared_ptr<MainAndLocalAccounts> accounts_ = std::make_shared<MainAndLocalAccounts>();
  std::shared_ptr<SnapshotSendSide> sendSide_ = std::make_shared<SnapshotSendSide>(kService, kTopic);
  std::shared_ptr<Budget> budget_ = std::make_shared<Budget>();
  std::shared_ptr<hvx::test::FakePairingManager> pairing_ = std::make_shared<hvx::test::FakePairingManager>();
  std::shared_ptr<Swaplet> swaplet_ = std::make_shared<Swaplet>();
  // Must stay above the references below, which bind to its fields in declaration order. Replacing
  // this pointer in a test would leave them on the old object, so change the fields instead.
  std::shared_ptr<ClientAccess> clients_ = std::make_shared<ClientAccess>();
  // The requesting client's side, under the names the cases use.
  std::shared_ptr<UpdateListener>& listener_ = clients_->listener;
  std::shared_ptr<UpdateListener>& broadcastListener_ = clients_->broadcastListener;
  ValueDictionary& entitlements_ = clients_->entitlements;
  bool& registered_ = clients_->registered;
  bool& clientConnected_ = clients_->clientConnected;
  bool& launchedClient_ = clients_->launchedClient;
  std::vector<std::string>& broadcastTopics_ = clients_->broadcastTopics;
  std::shared_ptr<hvx::store::HVXDaemonClientSend> entry_;
  std::vector<std::string> deleted_;
  std::vector<Routed> routed_;
  // Not set until a message has been routed, which is why the cases assert the size of routed_
  // before they call it.
  hvx::store::SendCompletion completion_;
  hvx::accounts::AccountSendCallbacks::WillSend willSend_;
};

}  // namespace entry_test
