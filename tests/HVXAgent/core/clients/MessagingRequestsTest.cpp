// The daemon's messaging requests beside the send path, over the real client registry with
// in-process clients: who may send a server message, the daily budget, the link requests'
// entitlements, the OTR test's answer to its requester alone, and the daemon's error message.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/messaging/DaemonMessagingRequests.h"
#include "HVXAgent/delivery/api/HVXTrafficMonitor.h"
#include "HVXAgent/links/api/HVXLinkPreferencesManager.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/runtime/Clock.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/RecordingAccountSendSide.h"
#include "tests/HVXAgent/core/clients/ClientRegistryFixture.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"

namespace clients_test {
namespace {

using hvx::core::DaemonMessagingRequests;

// The service of the test account. Entitlement lists that hold only the other service must not
// open this one.
constexpr const char* kChat = "com.example.chat";
constexpr const char* kOther = "com.example.other";
const std::string kMessagingRequestsMessaging(kHVXMessagingEntitlement);
const std::string kInfraWiFi(kHVXPreferInfraWiFiEntitlement);
const std::string kLinkPreferences(kHVXLinkPreferencesEntitlement);

// The traffic monitor's server-message budget as the test sets it; records each note.
class BudgetMonitor final : public ::HVXTrafficMonitor {
 public:
  // The answer to each server message; false stands for a daily budget that is used up.
  bool withinBudget = true;
  // Each entry is the service, the service type and the requestor, separated by spaces.
  std::vector<std::string> notes;
  bool noteOutgoingMessageForServiceServiceTypeRequestor(const std::string&, uint32_t, const std::string&) override {
    return true;
  }
  bool noteOutgoingFallbackMessageForServiceServiceTypeRequestor(const std::string&, uint32_t,
                                                                 const std::string&) override {
    return true;
  }
  bool noteOutgoingServerMessageForServiceServiceTypeRequestor(const std::string& service, uint32_t type,
                                                               const std::string& requestor) override {
    // Noted before the answer is given, so a refused message still shows that the budget was
    // asked.
    notes.push_back(service + " " + std::to_string(type) + " " + requestor);
    return withinBudget;
  }
  bool noteQueryForServiceRequestor(const std::string&, const std::string&) override { return true; }
  bool noteQueryRequestForServiceRequestor(const std::string&, const std::string&) override { return true; }
  void noteIncomingMessageForService(const std::string&) override {}
  void noteIncomingLocalMessageForService(const std::string&) override {}
  void logState() override {}
};

// The account's send side: records the server commands and the general sends, and answers each
// general send with the codes the test scripted.

class RecordingLinkPreferences final : public ::HVXLinkPreferencesManager {
 public:
  // Each entry is the service followed by the number of preferences passed, not their contents.
  std::vector<std::string> updates;
  void resetPreferencesForAllServices() override {}
  void updateServiceWithPreferences(const std::string& service, const ValueDictionary& preferences) override {
    updates.push_back(service + " " + std::to_string(preferences.size()));
  }
  std::optional<ValueDictionary> preferencesForService(const std::string&) override { return std::nullopt; }
  ValueDictionary accumulativePreferencesForAllServices() override { return {}; }
};

// The delivery controller with the infrastructure Wi-Fi preference and the forced OTR
// negotiation recorded; the negotiation's completion waits for the test.
class LinkDeliveryController final : public hvx::test::FakeUTunDeliveryController {
 public:
  std::vector<std::string> infraWiFi;
  std::vector<std::string> negotiations;
  // Holds one completion only: a second negotiation would replace the one still waiting.
  OTRNegotiationCompletion pending;
  void defaultPeerSetPreferInfraWiFiServices(bool prefer, const std::vector<std::string>& services) override {
    // One entry for each service, so a call with an empty list leaves no trace.
    for (const std::string& service : services) infraWiFi.push_back(std::string(prefer ? "YES " : "NO ") + service);
  }
  void findDefaultPeerToForceOTRNegotiationPriorityCompletionBlock(const std::string& topic, int64_t priority,
                                                                   OTRNegotiationCompletion completion) override {
    negotiations.push_back(topic + " " + std::to_string(priority));
    // Kept and not called, so that the test can act between the request and its result, for
    // instance by disconnecting the requester.
    pending = std::move(completion);
  }
};

class MessagingRequestsTest : public ClientRegistryFixture {
 protected:
  void SetUp() override {
    // Comes first because it prepares the registry that the client checks below are built on. The
    // fakes are member initialisers and exist by then.
    ClientRegistryFixture::SetUp();
    hvx::Instances::installForTesting<::HVXTrafficMonitor>(budget_);
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
    hvx::Instances::installForTesting<::HVXLinkPreferencesManager>(links_);
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(delivery_);
    requests_ = std::make_unique<DaemonMessagingRequests>(hvx::core::makeRegistryClientChecks(registry_));

    ValueDictionary properties;
    properties.set(std::string(HVXServicePropertyIdentifier), Value(kChat));
    // The push topic differs from the identifier, so a mix-up of the two would show in what is
    // recorded.
    properties.set(std::string(HVXServicePropertyPushTopic), Value("topic.chat"));
    account_->uniqueIDValue = "A1";
    account_->serviceValue = hvx::core::HVXDService::initWithServiceDictionary(properties);
    account_->ksHandleValue = "mailto:me@example.com";
    account_->urisValue = {"mailto:me@example.com", "tel:+15550001"};
    // The account starts with an active registration, so a refusal in these tests has some other
    // cause.
    account_->fields.flags.isRegistrationActive = true;
    // The requests name the account by this ID; any other, such as nobody, finds nothing.
    accounts_->byUniqueID["A1"] = account_;
  }
  void TearDown() override {
    // The requests object holds checks built on the registry, so it goes before the base class
    // takes the fixture down.
    requests_.reset();
    ClientRegistryFixture::TearDown();
  }

  // A registered client holding `entitlements`.
  TestClient& client(const std::string& name, ValueDictionary entitlements) {
    // A path for each client keeps the entitlements granted to one from applying to another.
    const std::string executable = "/usr/libexec/messaging-" + name;
    grant(executable, std::move(entitlements));
    TestClient& c = connect(name, identity(++nextPid_, 1, executable));
    EXPECT_TRUE(setUpAndWait(c, name));
    return c;
  }

  // Every event sent so far has arrived once a sentinel sent to every client after it has
  // (every connected client, or those named).
  void flushEvents(std::vector<const TestClient*> waitFor = {}) {
    // Naming clients is for tests in which one has disconnected: it stays in the list but can no
    // longer receive the sentinel, and the wait would run out.
    if (waitFor.empty()) {
      for (const auto& c : clients_) waitFor.push_back(c.get());
    }
    registry_->broadcasterWithMessageContext(nullptr)->accountDisabledOnService(std::string("sentinel"),
                                                                                std::string("sentinel"));
    EXPECT_TRUE(engine_.runUntil(
        [&] {
          for (const TestClient* c : waitFor) {
            // Any sentinel will do, however old, which suits tests that flush once each, as those
            // here do.
            if (!c->last("accountDisabled:onService:")) return false;
          }
          return true;
        },
        kWait));
  }

  // Incremented before use, so clients start at process ID 4001 and each has its own.
  pid_t nextPid_ = 4000;
  std::shared_ptr<BudgetMonitor> budget_ = std::make_shared<BudgetMonitor>();
  // Server messages are answered with code 0.
  std::shared_ptr<hvx::accounts::testing::RecordingAccountSendSide> sendSide_ = [] {
    // Built by a function called on the spot, because the answer code has to be set on the new
    // object before the member takes it.
    auto sendSide = std::make_shared<hvx::accounts::testing::RecordingAccountSendSide>();
    sendSide->serverMessageCode = 0;
    return sendSide;
  }();
  std::shared_ptr<RecordingLinkPreferences> links_ = std::make_shared<RecordingLinkPreferences>();
  std::shared_ptr<LinkDeliveryController> delivery_ = std::make_shared<LinkDeliveryController>();
  std::shared_ptr<hvx::testing::FakeAccount> account_ = std::make_shared<hvx::testing::FakeAccount>();
  std::unique_ptr<DaemonMessagingRequests> requests_;
};

// ---- server messages ----

TEST_F(MessagingRequestsTest, AServerMessageGoesOutOnlyForAnEntitledClientWithinTheBudget) {
  struct Case {
    const char* name;
    ValueDictionary entitlements;
    std::optional<std::string> account;
    std::optional<Value> command;
    bool withinBudget;
    // Whether the message reaches the account's send side.
    bool sent;
    // Kept apart from sent, because the order of the checks matters: a request refused for its
    // entitlement, account or command must not use up budget.
    bool budgetAsked;
  };
  // The over-budget row is the only one that asks the budget without sending. In the last row the
  // command is the text 166 and not the number, and it is turned down before the budget is asked.
  const Case cases[] = {
      {"entitled to the account's service", {{kMessagingRequestsMessaging, strings({kChat})}}, "A1", Value(int64_t{166}), true, true, true},
      {"wildcard messaging", {{kMessagingRequestsMessaging, Value(true)}}, "A1", Value(int64_t{166}), true, true, true},
      {"entitled to another service only", {{kMessagingRequestsMessaging, strings({kOther})}}, "A1", Value(int64_t{166}), true, false,
       false},
      {"no messaging entitlement", {{kInfraWiFi, Value(true)}}, "A1", Value(int64_t{166}), true, false, false},
      {"over the daily budget", {{kMessagingRequestsMessaging, Value(true)}}, "A1", Value(int64_t{166}), false, false, true},
      {"unknown account", {{kMessagingRequestsMessaging, Value(true)}}, "nobody", Value(int64_t{166}), true, false, false},
      {"no account named", {{kMessagingRequestsMessaging, Value(true)}}, std::nullopt, Value(int64_t{166}), true, false, false},
      {"command not a number", {{kMessagingRequestsMessaging, Value(true)}}, "A1", Value(std::string("166")), true, false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The send side and the monitor are shared by all cases, so their records are emptied for
    // each.
    sendSide_->serverMessages.clear();
    budget_->notes.clear();
    budget_->withinBudget = c.withinBudget;
    // The index gives each case a client name and path of its own, since the clients stay
    // connected until the test ends.
    TestClient& caller = client("server-" + std::to_string(index++), c.entitlements);
    ValueDictionary payload;
    payload.set("k", Value("v"));

    requests_->sendServerMessageCommandUsingAccountWithUniqueIDMessageContext(payload, c.command, c.account,
                                                                              *contextOf(caller));

    // Fatal, because the checks that follow read the first message.
    ASSERT_EQ(sendSide_->serverMessages.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(sendSide_->serverMessages[0].command, 166);
      EXPECT_EQ(sendSide_->serverMessages[0].payload, payload);
    }
    EXPECT_EQ(budget_->notes.size(), c.budgetAsked ? 1u : 0u);
    if (c.budgetAsked) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // the note begins with com.example.chat 0 and a space, and the requestor after it is left
      // open.
      EXPECT_EQ(budget_->notes[0].rfind(std::string(kChat) + " 0 ", 0), 0u) << budget_->notes[0];
    }
  }
  // One flush is enough for all cases, as the clients of each are still connected and any event
  // sent earlier arrives before the sentinel.
  flushEvents();
  // With one event from set-up and one sentinel, a count of 2 shows that neither a send nor a
  // refusal was reported to any client.
  for (const auto& c : clients_) EXPECT_EQ(c->events.size(), 2u) << c->name << ": set-up and sentinel only";
}

TEST_F(MessagingRequestsTest, RequestsPerformedOnAPriorityQueueMoveToTheMainQueue) {
  TestClient& caller = client("priority", {{kMessagingRequestsMessaging, Value(true)}, {kInfraWiFi, Value(true)}});
  // Held here so that the context outlives the block, which takes everything by reference.
  std::shared_ptr<QLMessageContext> context = contextOf(caller);
  ::HVXDaemonPriorityQueueController::sharedInstance()->performBlockUrgentPriority([&] {
    requests_->sendServerMessageCommandUsingAccountWithUniqueIDMessageContext(ValueDictionary{}, Value(int64_t{166}),
                                                                              std::string("A1"), *context);
    requests_->setPreferInfraWiFiServiceMessageContext(true, std::string(kChat), *context);
  });
  // Runs the work that the requests handed over; the results are looked at only after that.
  engine_.runReady();
  EXPECT_EQ(sendSide_->serverMessages.size(), 1u);
  EXPECT_EQ(delivery_->infraWiFi, std::vector<std::string>{"YES com.example.chat"});
}

TEST_F(MessagingRequestsTest, AServerMessageFromAConnectionThatIsNoClientIsDropped) {
  // Belongs to no connection, so the registry has no client for it. The empty budget record shows
  // that the request was dropped before the budget was asked.
  auto context = std::make_shared<QLMessageContext>();
  requests_->sendServerMessageCommandUsingAccountWithUniqueIDMessageContext(ValueDictionary{}, Value(int64_t{166}),
                                                                            std::string("A1"), *context);
  EXPECT_TRUE(sendSide_->serverMessages.empty());
  EXPECT_TRUE(budget_->notes.empty());
}

// ---- the link requests ----

TEST_F(MessagingRequestsTest, TheLinkPreferenceRequestsNeedTheirEntitlementForTheNamedService) {
  struct Case {
    const char* name;
    ValueDictionary entitlements;
    std::vector<std::string> infraWiFi;
    std::vector<std::string> linkUpdates;
    std::vector<std::string> linkServices;
  };
  // The two requests are judged separately, as the last row shows: its client may set the Wi-Fi
  // preference but not the link preferences. The update text ends in 1 because one preference is
  // sent.
  const Case cases[] = {
      {"both, for the service", {{kInfraWiFi, strings({kChat})}, {kLinkPreferences, strings({kChat})}},
       {"NO com.example.chat"}, {"com.example.chat 1"}, {kChat}},
      {"both, for another service only", {{kInfraWiFi, strings({kOther})}, {kLinkPreferences, strings({kOther})}},
       {}, {}, {}},
      {"messaging only", {{kMessagingRequestsMessaging, Value(true)}}, {}, {}, {}},
      {"infrastructure Wi-Fi only", {{kInfraWiFi, Value(true)}}, {"NO com.example.chat"}, {}, {}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delivery_->infraWiFi.clear();
    links_->updates.clear();
    // The list of services is not emptied between cases, so its length is kept and only what comes
    // after it is compared.
    const size_t linkServicesBefore = delivery_->linkPreferenceServices().size();
    TestClient& caller = client("link-" + std::to_string(index++), c.entitlements);
    ValueDictionary preferences;
    preferences.set("PacketsPerSecond", Value(int64_t{10}));

    // Asks for the preference to be turned off, hence the NO in the expected entries.
    requests_->setPreferInfraWiFiServiceMessageContext(false, std::string(kChat), *contextOf(caller));
    requests_->setLinkPreferencesServiceMessageContext(preferences, std::string(kChat), *contextOf(caller));

    EXPECT_EQ(delivery_->infraWiFi, c.infraWiFi);
    EXPECT_EQ(links_->updates, c.linkUpdates);
    const std::vector<std::string> all = delivery_->linkPreferenceServices();
    // The cast turns the unsigned length into the signed offset that iterators take.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(linkServicesBefore), all.end()), c.linkServices);
  }
}

TEST_F(MessagingRequestsTest, TheOTRTestAnswersOnlyTheRequestingClient) {
  TestClient& requester = client("otr-requester", {{kMessagingRequestsMessaging, Value(true)}});
  // Holds the same entitlement as the requester, so entitlement cannot be what keeps the answer
  // from it.
  TestClient& bystander = client("otr-bystander", {{kMessagingRequestsMessaging, Value(true)}});

  requests_->startOTRTestPriorityMessageContext(std::string("topic.chat"), 300, *contextOf(requester));
  ASSERT_EQ(delivery_->negotiations, std::vector<std::string>{"topic.chat 300"});
  // Checked first, since calling an empty function would throw.
  ASSERT_TRUE(delivery_->pending);
  // The test plays the part of the finished negotiation, with a token, a time and no error.
  delivery_->pending(std::string("token-1"), 0.25, std::nullopt);
  // The answer was sent before the sentinel, so once both clients have the sentinel, an answer
  // missing at the bystander is not merely late.
  flushEvents();

  ASSERT_EQ(requester.countOf("OTRTestCallback:time:error:"), 1u);
  const ReceivedEvent* event = requester.last("OTRTestCallback:time:error:");
  ASSERT_GE(event->arguments.size(), 2u);
  EXPECT_EQ(event->arguments[0], Value("token-1"));
  // 0.25 has an exact binary form, so the value can be compared for equality after its trip
  // through the message.
  EXPECT_EQ(event->arguments[1].as<double>(), 0.25);
  EXPECT_EQ(bystander.countOf("OTRTestCallback:time:error:"), 0u);
}

TEST_F(MessagingRequestsTest, TheOTRTestResultIsDroppedWhenTheRequesterHasGone) {
  TestClient& requester = client("otr-gone", {{kMessagingRequestsMessaging, Value(true)}});
  TestClient& bystander = client("otr-stays", {{kMessagingRequestsMessaging, Value(true)}});
  requests_->startOTRTestPriorityMessageContext(std::string("topic.chat"), 200, *contextOf(requester));
  // The request is already under way, so its completion outlives the client that asked for it.
  disconnect(requester);

  ASSERT_TRUE(delivery_->pending);
  // A failed negotiation is reported here, which must be dropped just as quietly and must not go
  // to the remaining client instead.
  delivery_->pending(std::nullopt, 0, HVXError("negotiation", 1));
  // Waits for the bystander alone, because the requester can no longer receive a sentinel.
  flushEvents({&bystander});
  EXPECT_EQ(bystander.countOf("OTRTestCallback:time:error:"), 0u);
}

TEST_F(MessagingRequestsTest, TheRelayTestAlwaysRestartsTheDefaultPairedDevicesGlobalLink) {
  // With or without an argument the same two calls are expected, so its value has no influence.
  // The context belongs to no client, so this request needs neither a registration nor an
  // entitlement.
  for (const std::optional<std::string>& argument : {std::optional<std::string>(), std::optional<std::string>("x")}) {
    calls_->calls.clear();
    requests_->testCloudTXConnectionMessageContext(argument, QLMessageContext());
    // The order is part of the check: the link is stopped before it is started again.
    EXPECT_EQ(calls_->calls, (std::vector<std::string>{"tunnel.stopGlobalLink " + std::string(kHVXDefaultPairedDeviceID),
                                                       "tunnel.startGlobalLinkForDefaultPairedDevice"}));
  }
}

// ---- the daemon's error message ----

TEST_F(MessagingRequestsTest, AnErrorMessageGoesThroughTheAccountWithTheReceivePipelinesOptions) {
  // The send side answers the one send twice, first with code 0 and not last, then with code 2 and
  // last.
  sendSide_->messageAnswers = {{0, false}, {2, true}};
  std::vector<std::pair<int64_t, bool>> reported;
  ValueDictionary message;
  message.set("e", Value(int64_t{1}));
  // Read before the call, to work out the expiry expected below.
  const double before = platform::Clock::now();

  // No client or requests object takes part: the call is static and names the account by its ID.
  DaemonMessagingRequests::sendErrorMessage(
      message, std::string("mailto:me@example.com"),
      {std::string(kHVXServiceDefaultsSentinelSelfAlias), "token:abcd/mailto:peer@example.com"}, "A1", true,
      std::nullopt, true, -1.0, int64_t{120}, 300,
      [&](int64_t code, const std::optional<HVXError>&, bool last) { reported.emplace_back(code, last); });
  // The send and its answers may be queued, so everything ready is run before looking.
  engine_.runReady();

  ASSERT_EQ(sendSide_->messageSends.size(), 1u);
  const hvx::accounts::AccountMessageSend& send = sendSide_->messageSends[0];
  EXPECT_EQ(send.message, message);
  EXPECT_EQ(send.toDestinations,
            (std::vector<std::string>{"mailto:me@example.com", "token:abcd/mailto:peer@example.com"}));
  // The sender loses its mailto: prefix here, while the destinations keep theirs.
  EXPECT_EQ(send.fromID, "me@example.com");
  EXPECT_TRUE(send.useDictAsTopLevel);
  EXPECT_TRUE(send.wantsResponse);
  EXPECT_FALSE(send.encryptPayload);
  EXPECT_FALSE(send.wantsDeliveryStatus);
  EXPECT_FALSE(send.localDelivery);
  EXPECT_EQ(send.command, 120);
  EXPECT_EQ(send.priority, 300);
  ASSERT_TRUE(send.expirationDate);
  // The timeout of -1.0 is added to the current time, so the message has expired the moment it is
  // sent. The comparison is nearly exact and holds only while the clock gives the same time here
  // and during the call.
  EXPECT_DOUBLE_EQ(send.expirationDate->secondsSince2001, before - 1.0);
  // Both answers reach the caller in order with their last flags, so the completion may run more
  // than once and only the flag marks the end.
  EXPECT_EQ(reported, (std::vector<std::pair<int64_t, bool>>{{0, false}, {2, true}}));
}

TEST_F(MessagingRequestsTest, AnErrorMessageAlwaysCompletesOnce) {
  struct Case {
    const char* name;
    std::string account;
    bool registrationActive;
    std::pair<int64_t, bool> reported;
  };
  // An account whose registration is not active is refused by the account's send path itself
  // (AccountSendEntryTest.InactiveRegistrationAnswers9WithoutError), past the request's reach.
  const Case cases[] = {
      {"account missing", "nobody", true, {2, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account_->fields.flags.isRegistrationActive = c.registrationActive;
    std::vector<std::pair<int64_t, bool>> reported;
    std::optional<HVXError> error;
    DaemonMessagingRequests::sendErrorMessage(ValueDictionary{}, std::nullopt, {"mailto:peer@example.com"}, c.account,
                                              true, std::nullopt, true, -1.0, int64_t{120}, 300,
                                              [&](int64_t code, const std::optional<HVXError>& e, bool last) {
                                                reported.emplace_back(code, last);
                                                error = e;
                                              });
    engine_.runReady();
    // Exactly one report, so a caller waiting for the last one is neither left hanging nor told
    // twice.
    EXPECT_EQ(reported, (std::vector<std::pair<int64_t, bool>>{c.reported}));
    EXPECT_TRUE(sendSide_->messageSends.empty());
    if (c.account == "nobody") {
      ASSERT_TRUE(error);
      // The error repeats the reported code 2 within the send error domain, so a caller can go by
      // either.
      EXPECT_EQ(error->domain(), HVXSendErrorDomain);
      EXPECT_EQ(error->code(), 2);
    }
  }
}

}  // namespace
}  // namespace clients_test
