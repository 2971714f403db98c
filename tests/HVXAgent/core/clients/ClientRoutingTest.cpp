/*
 * Checks which connected clients an event reaches for each way the client registry can build a
 * broadcast proxy. One test registers a matrix of clients that differ in entitlements, services,
 * commands and capabilities, then runs a table of proxies against the expected sets of receivers.
 * A second test checks that a proxy keeps to the clients that were there when it was made. Both
 * send a marked event through the proxy and then a sentinel to everyone, so that a client that got
 * nothing can be told from one whose event is still on its way.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "platform/foundation/HVXEntitlements.h"
#include "tests/HVXAgent/core/clients/ClientRegistryFixture.h"

namespace clients_test {
namespace {

constexpr const char* kClientRoutingTorvik = "com.vexlo.torvik";
constexpr const char* kClientRoutingQvt = "com.vexlo.qvt";
// The row's event and the sentinel use different selectors, so counting the first is never
// disturbed by the second.
constexpr const char* kRowEvent = "accountEnabled:onService:";
constexpr const char* kSentinelEvent = "accountDisabled:onService:";

const std::string kMessaging(kHVXMessagingEntitlement);
const std::string kRegistration(kHVXRegistrationEntitlement);
const std::string kSession(kHVXSessionEntitlement);

// A client of the matrix: its entitlements and what it says at set-up.
struct ClientProfile {
  // Serves as the client's name in the expected sets and as the tail of its executable path, so it
  // must be unique within a test.
  const char* name;
  ValueDictionary entitlements;
  ValueDictionary setupInfo;
};

class ClientRoutingTest : public ClientRegistryFixture {
 protected:
  void registerAll(const std::vector<ClientProfile>& profiles) {
    for (const ClientProfile& profile : profiles) {
      // Entitlements are granted to an executable path, so a path of its own gives each client its
      // own entitlements.
      const std::string executable = std::string("/usr/libexec/routing-") + profile.name;
      // Granted before the client connects, so the entitlements are already there whenever the
      // registry asks for them.
      grant(executable, profile.entitlements);
      TestClient& client = connect(profile.name, identity(++nextPid_, 1, executable));
      // A failed assertion leaves only this helper, not the test that called it; the remaining
      // profiles are then not registered.
      ASSERT_TRUE(setUpAndWait(client, profile.name, profile.setupInfo)) << profile.name;
    }
  }

  // Sends the row's event through `proxy`, then a sentinel to every client; once every client
  // has the sentinel, the row's event has reached whoever it was going to reach.
  std::set<std::string> receiversOf(const std::string& row, const HVXDaemonClientRegistry::EventProxy& proxy) {
    // The row's name travels as the first argument and marks the event. Clients keep the events of
    // earlier rows, so the selector alone could not tell this row's event from an older one.
    proxy->accountEnabledOnService(row, std::string("row"));
    registry_->broadcasterWithMessageContext(nullptr)->accountDisabledOnService(row, std::string("sentinel"));
    EXPECT_TRUE(engine_.runUntil(
        [&] {
          for (const auto& client : clients_) {
            const ReceivedEvent* last = client->last(kSentinelEvent);
            // An earlier row has left its own sentinel behind, so having one is not enough: the
            // latest must carry this row's name.
            if (!last || last->arguments[0] != Value(row)) return false;
          }
          return true;
        },
        kWait));
    std::set<std::string> receivers;
    for (const auto& client : clients_) {
      size_t copies = 0;
      for (const ReceivedEvent& event : client->events) {
        // Adds 1 when both the selector and the row name match, otherwise 0.
        copies += event.selector == kRowEvent && event.arguments[0] == Value(row);
      }
      // A client that qualifies in several ways, such as through more than one entitlement, must
      // still get one copy. A set of names alone would hide a duplicate.
      EXPECT_LE(copies, 1u) << row << " reached " << client->name << " more than once";
      if (copies) receivers.insert(client->name);
    }
    return receivers;
  }

  // Incremented before use, so the first client has process ID 5001 and no two clients of a test
  // share one.
  pid_t nextPid_ = 5000;

  TestClient& client(const std::string& name) {
    for (auto& c : clients_) {
      if (c->name == name) return *c;
    }
    ADD_FAILURE() << "no client " << name;
    // The function has to return some client after reporting the failure; this needs at least one
    // to have been connected.
    return *clients_.front();
  }
};

ValueDictionary listening(std::initializer_list<const char*> services, ValueDictionary more = {}) {
  // Replaces a services entry already in the extra set-up info; the other keys are kept.
  more.set("services", strings(services));
  return more;
}

TEST_F(ClientRoutingTest, EachAudienceReachesExactlyItsClients) {
  registerAll({
      {"msg-list", {{kMessaging, strings({kClientRoutingTorvik})}}, listening({kClientRoutingTorvik})},
      {"msg-wildcard-service", {{kMessaging, strings({kClientRoutingTorvik})}}, listening({"*"})},
      {"msg-true-qvt", {{kMessaging, Value(true)}}, listening({kClientRoutingQvt})},
      {"reg-list-100", {{kRegistration, strings({kClientRoutingTorvik})}},
       listening({kClientRoutingTorvik}, {{"commands", Value(Value::Array{Value(100)})}})},
      {"reg-list", {{kRegistration, strings({kClientRoutingTorvik})}}, listening({kClientRoutingTorvik})},
      {"reg-true", {{kRegistration, Value(true)}}, listening({kClientRoutingTorvik})},
      {"session-not-listening", {{kSession, strings({kClientRoutingTorvik})}, {kMessaging, strings({kClientRoutingTorvik})}}, listening({})},
      {"caps-7", {{kMessaging, Value(true)}},
       listening({kClientRoutingTorvik}, {{"capabilities", Value(7)}, {"notificationServices", strings({kClientRoutingTorvik})}})},
      {"caps-4", {{kMessaging, Value(true)}},
       listening({kClientRoutingTorvik}, {{"capabilities", Value(4)}, {"notificationServices", strings({kClientRoutingTorvik})}})},
      {"no-entitlements", {}, listening({kClientRoutingTorvik})},
  });
  // Every registered name, including the client without entitlements: the broadcasts to all
  // clients look at neither entitlements nor services.
  const std::set<std::string> everyone = {"msg-list", "msg-wildcard-service", "msg-true-qvt", "reg-list-100",
                                          "reg-list", "reg-true", "session-not-listening", "caps-7", "caps-4",
                                          "no-entitlements"};
  auto topic = [](const char* t) { return std::optional<std::string>(t); };

  struct Row {
    const char* name;
    // A function and not a ready proxy, so that each proxy is made when its row runs, after all
    // clients are registered.
    std::function<HVXDaemonClientRegistry::EventProxy()> proxy;
    std::set<std::string> receivers;
  };
  // As an example, the row for topic and messaging leaves out msg-true-qvt, which may use any
  // service but listens to the other one, and session-not-listening, which holds the service in
  // its messaging list but listens to none. The row that ignores listeners brings both back.
  const std::vector<Row> rows = {
      {"every client", [&] { return registry_->broadcasterWithMessageContext(nullptr); }, everyone},
      {"no target means every client",
       [&] { return registry_->broadcasterForTargetMessageContext(nullptr, nullptr); }, everyone},
      {"one target", [&] { return registry_->broadcasterForTargetMessageContext(
                               registry_->listenerWithName(std::string("reg-true")), nullptr); },
       {"reg-true"}},
      {"the caller", [&] { return registry_->broadcasterForLocalObjectMessageContext(proxyOf(client("msg-list")),
                                                                                     nullptr); },
       {"msg-list"}},
      {"entitlement alone: boolean holders",
       [&] { return registry_->broadcasterForEntitlementMessageContext(kMessaging, nullptr); },
       {"msg-true-qvt", "caps-7", "caps-4"}},
      {"topic and messaging",
       [&] { return registry_->broadcasterForTopicEntitlementMessageContext(topic(kClientRoutingTorvik), kMessaging, nullptr); },
       {"msg-list", "msg-wildcard-service", "caps-7", "caps-4"}},
      {"wildcard service needs the entitlement list to hold the service",
       [&] { return registry_->broadcasterForTopicEntitlementMessageContext(topic(kClientRoutingQvt), kMessaging, nullptr); },
       {"msg-true-qvt"}},
      {"command every client takes",
       [&] {
         // No client names command 250, yet reg-list-100, which names 100 alone, is expected to
         // get it. reg-true is not: its bare true does not count as holding the service for the
         // registration entitlement.
         return registry_->broadcasterForTopicEntitlementCommandMessageContext(topic(kClientRoutingTorvik), kRegistration, 250,
                                                                               nullptr);
       },
       {"reg-list-100", "reg-list"}},
      {"command only its handlers take",
       [&] {
         // Command 100 goes only to a client that named it at set-up; reg-list holds the same
         // entitlement but named no commands.
         return registry_->broadcasterForTopicEntitlementCommandMessageContext(topic(kClientRoutingTorvik), kRegistration, 100,
                                                                               nullptr);
       },
       {"reg-list-100"}},
      {"command without entitlement",
       [&] {
         // Without an entitlement no client matches, but the proxy itself still exists and sending
         // through it reaches nobody.
         return registry_->broadcasterForTopicEntitlementCommandMessageContext(topic(kClientRoutingTorvik), std::nullopt, 250,
                                                                               nullptr);
       },
       {}},
      {"registration topic in other letter case",
       [&] { return registry_->registrationBroadcasterForTopicMessageContext(topic("COM.Vexlo.Torvik"), nullptr); },
       {"reg-list-100", "reg-list"}},
      {"seven entitlements, listeners only, once each",
       [&] { return registry_->broadcasterForTopicMessageContext(topic(kClientRoutingTorvik), nullptr); },
       {"msg-list", "msg-wildcard-service", "reg-list-100", "reg-list", "caps-7", "caps-4"}},
      {"seven entitlements, ignoring who listens",
       [&] { return registry_->broadcasterForTopicIgnoreServiceListenerMessageContext(topic(kClientRoutingTorvik), true, nullptr); },
       {"msg-list", "msg-wildcard-service", "msg-true-qvt", "reg-list-100", "reg-list", "session-not-listening",
        "caps-7", "caps-4"}},
      {"unknown topic: boolean holders only",
       [&] { return registry_->broadcasterForTopicMessageContext(topic("com.example.unknown"), nullptr); },
       {"msg-true-qvt", "caps-7", "caps-4"}},
      {"capability bits 0x5 of the consumers",
       [&] {
         std::shared_ptr<HVXDService> service = HVXDServiceController::sharedInstance()->serviceWithIdentifier(kClientRoutingTorvik);
         // All the bits asked for must be present: 7 & 5 is 5, so caps-7 matches, while 4 & 5 is
         // 4, so caps-4 does not. The other clients named no notification services.
         return registry_->broadcastProxyForTargets(
             registry_->lockedRemoteObjectsWithNotificationServiceEntitlementCommandCapabilities(service, kMessaging,
                                                                                                std::nullopt, 0x5),
             nullptr);
       },
       {"caps-7"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HVXDaemonClientRegistry::EventProxy proxy = row.proxy();
    // Fatal, because receiversOf sends through the proxy without checking it.
    ASSERT_TRUE(proxy);
    EXPECT_EQ(receiversOf(row.name, proxy), row.receivers);
  }
  // These two calls give no proxy at all, unlike the row above whose proxy merely has no
  // receivers, so a caller has to check for null before sending.
  EXPECT_FALSE(registry_->registrationBroadcasterForTopicMessageContext(topic("com.vexlo.private.ferrix.sms"), nullptr));
  EXPECT_FALSE(registry_->broadcasterForLocalObjectMessageContext(nullptr, nullptr));
}

TEST_F(ClientRoutingTest, ProxyReachesOnlyTheClientsOfItsMoment) {
  registerAll({{"early", {}, {}}});
  HVXDaemonClientRegistry::EventProxy before = registry_->broadcasterWithMessageContext(nullptr);
  registerAll({{"late", {}, {}}});
  // The sentinel goes out through a fresh proxy, so the late client gets it too and the wait can
  // end; only the row's event is bound to the old set of clients.
  EXPECT_EQ(receiversOf("made before the late client", before), std::set<std::string>{"early"});

  HVXDaemonClientRegistry::EventProxy both = registry_->broadcasterWithMessageContext(nullptr);
  disconnect(client("early"));
  // The early client registered first and so is at the front. Left in the list, it would keep
  // receiversOf waiting for a sentinel that a closed connection cannot deliver.
  clients_.erase(clients_.begin());
  EXPECT_EQ(receiversOf("made before the early client left", both), std::set<std::string>{"late"});
}

}  // namespace
}  // namespace clients_test
