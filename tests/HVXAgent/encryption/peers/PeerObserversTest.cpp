// The callbacks waiting for one query of a URI set, the per-caller registries and the query
// entry point while no query can be sent.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/strings/TokenURIs.h"
#include "tests/HVXAgent/encryption/peers/PeerCacheFixture.h"

namespace hvx::peers_test {
namespace {

// Each test drives the fixture's manager directly, so no query has to run for a callback group to
// be filed, looked up or dropped. Callbacks made by recording() leave their trace in answered_, in
// the order they were called.
class PeerObserversTest : public PeerCacheFixture {
 protected:
  // A query callback that records which request it answers.
  Manager::PeerQueryCompletion recording(const std::string& name) {
    return [this, name](const std::string& from, const Value&, const std::string& service, bool success,
                        const std::optional<Value>&, bool) {
      answered_.push_back(name + " " + from + " " + service + (success ? " success" : " failure"));
    };
  }
  // Calls and removes the set's group as the query queue does when its query ends.
  void finishQuery(const std::vector<std::string>& uris, const std::string& from = kMe) {
    // The group is looked up under the kMessaging service only, so a group filed for another
    // service cannot be finished here. The lookup leaves the group in place; dropping it is the
    // separate step at the end.
    std::optional<Manager::CompletionGroup> group =
        manager_->_completionBlocksForURIsFromURIFromService(uris, from, kMessaging);
    // A missing group ends this helper but not the calling test, which then fails on its own check
    // of answered_.
    ASSERT_TRUE(group);
    for (const std::shared_ptr<Manager::PeerQueryCompletion>& completion : *group) {
      (*completion)(from, Value(ValueDictionary{}), kMessaging, true, std::nullopt, false);
    }
    // Removal takes the same URIs, sender and service as the lookup; a group left behind would
    // make the next request for that set join a query that has already ended.
    manager_->_removeCompletionBlocksForURIsFromURIFromService(uris, from, kMessaging);
  }

  std::vector<std::string> answered_;
};

// Serves both as the second URI of a set and, in the test of separate groups, as a different
// sender.
const std::string kOther = "mailto:other@example.com";

// Two requests for one URI set share one query, whatever the order and form of their URIs.
TEST_F(PeerObserversTest, RequestsForOneURISetFileOneGroup) {
  // Joins a push token and kPeer into one destination string. The third case uses it in place of
  // the plain URI, so it passes only if the manager reduces such a destination to its URI before
  // comparing sets.
  const std::string peerDevice = *HVXCopyIDForTokenWithURI(bytes("push-1"), kPeer);
  struct GroupCase {
    const char* name;
    std::vector<std::string> first;
    std::vector<std::string> second;
  };
  // Both lists of a case must come down to the set of kPeer and kOther. In the last one, three
  // entries with kOther twice still make a set of two.
  const std::vector<GroupCase> cases = {
      {"same order", {kPeer, kOther}, {kPeer, kOther}},
      {"other order", {kPeer, kOther}, {kOther, kPeer}},
      {"token destinations of the same URIs", {kPeer, kOther}, {kOther, peerDevice}},
      {"duplicates", {kPeer, kOther}, {kOther, kPeer, kOther}},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    answered_.clear();
    // True tells the caller that it is the first for this set and has to start the query; false
    // for the second request means it joined a group whose query is already due.
    EXPECT_TRUE(manager_->_addCompletionBlockForURIsFromURIFromService(recording("first"), c.first, kMe, kMessaging));
    EXPECT_FALSE(
        manager_->_addCompletionBlockForURIsFromURIFromService(recording("second"), c.second, kMe, kMessaging));
    // Looked up with the second list although the first one filed the group, so the lookup has to
    // reduce its URIs in the same way as the filing.
    ASSERT_EQ(manager_->_completionBlocksForURIsFromURIFromService(c.second, kMe, kMessaging)->size(), 2u);
    // Finishing with the first list must reach the callback filed with the second as well, and the
    // callbacks run in the order they were filed.
    finishQuery(c.first);
    EXPECT_EQ(answered_, (std::vector<std::string>{"first mailto:me@example.com com.vexlo.torvik success",
                                                   "second mailto:me@example.com com.vexlo.torvik success"}));
    // The manager is shared by the cases, so a leftover group would turn the next case's first
    // request into a joining one.
    EXPECT_FALSE(manager_->hasCompletionGroupsForTesting()) << "the last group dropped";
  }
}

TEST_F(PeerObserversTest, GroupsAreKeptApartBySetSenderAndService) {
  // Request "a" is the base; "b" adds a URI, "c" changes the sender, "d" the service and "e" the
  // letter case. Each returns true because none finds a group of its own key, not even "b", whose
  // set contains that of "a".
  EXPECT_TRUE(manager_->_addCompletionBlockForURIsFromURIFromService(recording("a"), {kPeer}, kMe, kMessaging));
  EXPECT_TRUE(manager_->_addCompletionBlockForURIsFromURIFromService(recording("b"), {kPeer, kOther}, kMe, kMessaging));
  EXPECT_TRUE(manager_->_addCompletionBlockForURIsFromURIFromService(recording("c"), {kPeer}, kOther, kMessaging));
  EXPECT_TRUE(
      manager_->_addCompletionBlockForURIsFromURIFromService(recording("d"), {kPeer}, kMe, "com.vexlo.pellux"));
  // URI sets compare exactly: another letter case is another set.
  EXPECT_TRUE(
      manager_->_addCompletionBlockForURIsFromURIFromService(recording("e"), {"MAILTO:peer@example.com"}, kMe, kMessaging));
  // Ends the group of {kPeer}, kMe and kMessaging alone. Only "a" is answered, and the groups of
  // "b" to "e" keep waiting, which the last check relies on.
  finishQuery({kPeer});
  EXPECT_EQ(answered_, std::vector<std::string>{"a mailto:me@example.com com.vexlo.torvik success"});
  EXPECT_TRUE(manager_->hasCompletionGroupsForTesting());
}

TEST_F(PeerObserversTest, RequestsWithoutCallbackOrSender) {
  // A null callback is not an error: the result is true, as for a first request, but nothing is
  // filed. That is why the same call gives true again below instead of joining a group.
  EXPECT_TRUE(manager_->_addCompletionBlockForURIsFromURIFromService(nullptr, {kPeer}, kMe, kMessaging))
      << "nothing waits: the query must start";
  EXPECT_FALSE(manager_->hasCompletionGroupsForTesting()) << "and no group is left behind";
  EXPECT_TRUE(manager_->_addCompletionBlockForURIsFromURIFromService(nullptr, {kPeer}, kMe, kMessaging));
  // Without URIs or without a sender there is no key to file under, so even a real callback is
  // turned down with false and must not leave a group.
  EXPECT_FALSE(manager_->_addCompletionBlockForURIsFromURIFromService(recording("x"), {}, kMe, kMessaging));
  EXPECT_FALSE(manager_->_addCompletionBlockForURIsFromURIFromService(recording("x"), {kPeer}, "", kMessaging));
  EXPECT_FALSE(manager_->hasCompletionGroupsForTesting());
  // A lookup that finds nothing gives no group at all, rather than an empty one, both for an empty
  // set and for a set nobody filed.
  EXPECT_FALSE(manager_->_completionBlocksForURIsFromURIFromService({}, kMe, kMessaging));
  EXPECT_FALSE(manager_->_completionBlocksForURIsFromURIFromService({kPeer}, kMe, kMessaging));
  // Removing a group that does not exist changes nothing and leaves a log line saying that the set
  // was not found.
  manager_->_removeCompletionBlocksForURIsFromURIFromService({kPeer}, kMe, kMessaging);
  EXPECT_TRUE(log_->containsText("URIs set found in completion block map: NO"));
}

// Wraps the differently typed add, remove and count methods of a registry in one shape, so that
// the same steps can run against all three.
struct RegistryCase {
  const char* name;
  // A null `calls` registers a null callback. Otherwise the callback increments the counter
  // through the bare pointer, so the counter has to live for as long as the callback can be
  // called.
  std::function<void(Manager&, const std::optional<std::string>& token, int* calls)> add;
  std::function<void(Manager&, const std::optional<std::string>& token)> remove;
  std::function<size_t(const Manager&)> count;
  // Texts the manager must log when a callback is added, or removed, without a token.
  const char* emptyToken;
  const char* emptyRemoval;
};

// The order matters: TheReplacingCallbackIsTheOneCalled picks the client-data registry by index 1
// and the purge registry by index 2.
const std::vector<RegistryCase> kRegistries = {
    {"query completion",
     [](Manager& m, const std::optional<std::string>& token, int* calls) {
       // The lambda is converted to the observer type explicitly because a lambda and nullptr have
       // no common type for the conditional operator.
       m.addCompletionBlockForToken(
           calls ? Manager::PeerQueryObserver([calls](const std::string&, const Value&, const std::string&, bool,
                                                      const std::optional<Value>&, bool) { ++*calls; })
                 : nullptr,
           token);
     },
     [](Manager& m, const std::optional<std::string>& token) { m.removeCompletionBlockForToken(token); },
     [](const Manager& m) { return m.queryObserverCountForTesting(); }, "Empty token for completion block",
     "Empty token for removing completion block"},
    {"client data",
     [](Manager& m, const std::optional<std::string>& token, int* calls) {
       m.addClientDataUpdateBlockForToken(
           calls ? Manager::ClientDataUpdateBlock([calls](const std::string&, const Data&, const std::string&,
                                                          const std::string&, const ValueDictionary&) { ++*calls; })
                 : nullptr,
           token);
     },
     [](Manager& m, const std::optional<std::string>& token) { m.removeClientDataUpdateBlockForToken(token); },
     [](const Manager& m) { return m.clientDataUpdateBlockCountForTesting(); },
     "Empty token for client data update block", "Empty token for removing client data update block"},
    {"purge client data",
     [](Manager& m, const std::optional<std::string>& token, int* calls) {
       m.addPurgeClientDataBlockForToken(
           calls ? Manager::PurgeClientDataBlock(
                       [calls](const std::string&, const Data&, const std::string&, const std::string&) { ++*calls; })
                 : nullptr,
           token);
     },
     [](Manager& m, const std::optional<std::string>& token) { m.removePurgeClientDataBlockForToken(token); },
     [](const Manager& m) { return m.purgeClientDataBlockCountForTesting(); }, "Empty token for purge client data block",
     "Empty token for removing purge client data block"},
};

// The three registries keep one callback per caller token; a second replaces the first.
TEST_F(PeerObserversTest, RegistriesKeepOneCallbackPerCaller) {
  for (const RegistryCase& registry : kRegistries) {
    SCOPED_TRACE(registry.name);
    // The counters only make two distinct callbacks here; this test checks how many are
    // registered, not which one is called.
    int first = 0;
    int second = 0;
    registry.add(*manager_, std::string("HVXIDStatusQueryController"), &first);
    registry.add(*manager_, std::string("HVXIDStatusQueryController"), &second);
    // Of the four additions only one entry remains: the second replaces the first under the same
    // token, the third has no token and the fourth has no callback.
    registry.add(*manager_, std::nullopt, &first);
    registry.add(*manager_, std::string("account-1"), nullptr);
    EXPECT_EQ(registry.count(*manager_), 1u);
    EXPECT_TRUE(log_->containsText(registry.emptyToken));

    registry.remove(*manager_, std::nullopt);
    EXPECT_TRUE(log_->containsText(registry.emptyRemoval));
    // The null callback was never stored under "account-1", so removing that token must leave the
    // other caller's entry alone.
    registry.remove(*manager_, std::string("account-1"));
    EXPECT_EQ(registry.count(*manager_), 1u);
    registry.remove(*manager_, std::string("HVXIDStatusQueryController"));
    EXPECT_EQ(registry.count(*manager_), 0u);
    registry.add(*manager_, std::string("account-1"), &first);
    EXPECT_EQ(registry.count(*manager_), 1u) << "registering again after the last removal";
    // Empties the registry again before `first`, which the stored callback points to, goes out of
    // scope at the end of the round.
    registry.remove(*manager_, std::string("account-1"));
  }
}

// The replacement is the one called: a stored device reaches the second client-data callback
// and a forgotten one the second purge callback.
TEST_F(PeerObserversTest, TheReplacingCallbackIsTheOneCalled) {
  int first = 0;
  int second = 0;
  kRegistries[1].add(*manager_, std::string("kHVXEncryptionControllerToken"), &first);
  kRegistries[1].add(*manager_, std::string("kHVXEncryptionControllerToken"), &second);
  kRegistries[2].add(*manager_, std::string("kHVXEncryptionControllerToken"), &first);
  kRegistries[2].add(*manager_, std::string("kHVXEncryptionControllerToken"), &second);
  // Storing two devices calls the client-data callback once for each, which brings `second` from 0
  // to 2.
  ASSERT_TRUE(store(kPeer, {DeviceRecord::numbered(1), DeviceRecord::numbered(2)}));
  EXPECT_EQ(second, 2);
  // Forgetting the same two devices calls the purge callback twice more, from 2 to 4. Since
  // `first` stays 0, neither replaced callback ran.
  manager_->forgetPeerTokensForURIFromURIService(kPeer, kMe, kMessaging);
  EXPECT_EQ(second, 4);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(manager_->queryObservers().size(), 0u);
}

// A manager made without a dual-mode delivery sends its queries through the plain one; an empty
// URI list sends nothing and is answered once, without success.
TEST_F(PeerObserversTest, QueriesGoThroughThePlainDeliveryWithoutADualOne) {
  // The callback has already run when the call returns: its answer is checked next, without
  // running the engine in between.
  EXPECT_FALSE(manager_->startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      {}, Value(bytes("certificate")), kMe, kMessaging, true, false, recording("empty")));
  EXPECT_EQ(answered_, std::vector<std::string>{"empty mailto:me@example.com com.vexlo.torvik failure"});
  EXPECT_TRUE(manager_->startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      {kPeer}, Value(bytes("certificate")), kMe, kMessaging, true, false, recording("query")));
  // The engine has to run its ready work before the delivery is checked for the message.
  engine_.runReady();
  ASSERT_EQ(delivery_->sentMessages().size(), 1u);
  EXPECT_EQ(manager_->queryDelivery(), delivery_);
  EXPECT_TRUE(manager_->hasCompletionGroupsForTesting()) << "waiting for the answer";
  // The one entry is still that of the empty request; the real query has no answer yet.
  EXPECT_EQ(answered_.size(), 1u);
}

// The manager lives as long as the daemon; when it does go, it stops its deliveries.
TEST_F(PeerObserversTest, CreationSetsUpTheDeliveriesAndDestructionStopsThem) {
  // Two separate recorders show which delivery the manager put in which role and that each is
  // invalidated for itself.
  auto dual = std::make_shared<delivery::RecordingMessageDelivery>();
  auto plain = std::make_shared<delivery::RecordingMessageDelivery>();
  std::shared_ptr<Manager> manager = Manager::initWithMessageDeliveryDualMessageDelivery(plain, dual);
  EXPECT_EQ(plain->userAgent(), "com.vexlo.torvik-lookup");
  EXPECT_EQ(dual->userAgent(), "com.vexlo.torvik-lookup");
  EXPECT_EQ(manager->idQueryMessageDelivery(), plain);
  EXPECT_EQ(manager->queryDelivery(), dual);
  // Drops the test's reference, which destroys the manager; each delivery must then have been
  // invalidated exactly once.
  manager.reset();
  EXPECT_EQ(plain->invalidationCount(), 1u);
  EXPECT_EQ(dual->invalidationCount(), 1u);
  // A manager made without given deliveries has to make both itself, as two distinct objects.
  std::shared_ptr<Manager> made = Manager::create();
  EXPECT_TRUE(made->idQueryMessageDelivery());
  ASSERT_TRUE(made->queryDelivery());
  EXPECT_NE(made->queryDelivery(), made->idQueryMessageDelivery()) << "an HTTP delivery fills the dual-mode field";
  EXPECT_EQ(made->queryDelivery()->maxConcurrentMessages(), 6);
}

}  // namespace
}  // namespace hvx::peers_test
