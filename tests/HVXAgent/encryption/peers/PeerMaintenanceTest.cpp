// Forgetting, flushing and clearing, noting a sender's device, and the presence checks.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/strings/TokenURIs.h"
#include "tests/HVXAgent/encryption/peers/PeerCacheFixture.h"

namespace hvx::peers_test {
namespace {

// Runs the operations that remove entries from the peer cache, and those that only ask about them,
// against one usual content: a peer with two devices and the sender's own URI. The set-up
// registers a purge callback that writes each call into purged_ as text, so a test can check which
// devices were reported as well as whether the entry is gone. A table of removals lets two tests
// drive the same operations. Because both the cache and purged_ build up, loops that need a clean
// start empty them before storing again.
class PeerMaintenanceTest : public PeerCacheFixture {
 protected:
  void SetUp() override {
    // The base class has to run first, since the next statement already uses manager_.
    PeerCacheFixture::SetUp();
    // The callback writes to a member through this. The URI in the text is the one the manager
    // passes, which shows whether it was normalised.
    manager_->addPurgeClientDataBlockForToken(
        [this](const std::string& service, const Data& token, const std::string& uri, const std::string& from) {
          purged_.push_back(std::string(token.begin(), token.end()) + " " + uri + " " + from + " " + service);
        },
        std::string("kHVXEncryptionControllerToken"));
  }

  // kPeer with push-1 (expiring in 100 s) and push-2; the sender's own URI with the own device
  // and push-3.
  void storePeerAndSelf() {
    // Only push-1 gets a short life. After 150 s the entry therefore holds one expired and one
    // valid device, the mix that several tests depend on.
    DeviceRecord first = DeviceRecord::numbered(1);
    first.expires = Value(int64_t{100});
    ASSERT_TRUE(store(kPeer, {first, DeviceRecord::numbered(2)}));
    DeviceRecord self = DeviceRecord::numbered(0);
    self.pushToken = Value(myToken());
    ASSERT_TRUE(store(kMe, {self, DeviceRecord::numbered(3)}));
  }
  // Tells whether an entry exists, not whether it is usable: one whose devices have expired still
  // counts until something removes it.
  bool cached(const std::string& uri) { return manager_->entryForTesting(uri, kMe, kMessaging) != nullptr; }

  // Holds one line per callback in the order of the calls, and tests compare that order too.
  std::vector<std::string> purged_;
};

// Gives removals with different arguments one shape, with sender and service fixed to kMe and
// kMessaging, so that a loop varies only the URI.
struct Removal {
  const char* name;
  std::function<void(Manager&, const std::string& uri)> run;
};

// The order matters, because PurgeCase picks its operation by index: 0 and 1 forget session
// tokens, 2 forgets a peer, 3 flushes. A new row belongs at the end.
const std::vector<Removal> kRemovals = {
    {"forgetSessionTokensForURI",
     [](Manager& m, const std::string& uri) { m.forgetSessionTokensForURIFromURIService(uri, kMe, kMessaging); }},
    {"forgetSessionTokensForURIs",
     [](Manager& m, const std::string& uri) { m.forgetSessionTokensForURIsFromURIService({uri}, kMe, kMessaging); }},
    {"forgetPeerTokensForURI",
     [](Manager& m, const std::string& uri) { m.forgetPeerTokensForURIFromURIService(uri, kMe, kMessaging); }},
    {"flushTokensForURI",
     [](Manager& m, const std::string& uri) { m._flushTokensForURIFromURIService(uri, kMe, kMessaging); }},
    {"notePeerToken of an unlisted device",
     [](Manager& m, const std::string& uri) {
       m.notePeerTokenForURIFromURIService(bytes("push-9"), uri, kMe, kMessaging);
     }},
};

// In self-token mode nothing is ever forgotten, and no purge callback hears of anything.
TEST_F(PeerMaintenanceTest, SelfTokenModeRefusesEveryForget) {
  storePeerAndSelf();
  // Switched on only after storing, so that there are entries which the removals could take away.
  setDebugDefault("ForceSelfTokens", Value(true));
  // Nothing is stored again between rounds: a removal that did work would also fail the rounds
  // after it, so the first failing name is the one to look at.
  for (const Removal& removal : kRemovals) {
    SCOPED_TRACE(removal.name);
    removal.run(*manager_, kPeer);
    removal.run(*manager_, kMe);
    EXPECT_TRUE(cached(kPeer));
    EXPECT_TRUE(cached(kMe));
  }
  EXPECT_TRUE(purged_.empty());
  EXPECT_TRUE(log_->containsText("Not forgetting tokens, we're in debilitated mode"));
  EXPECT_TRUE(log_->containsText("Not flushing tokens, we're in debilitated mode"));
  manager_->clearCache();
  EXPECT_FALSE(cached(kPeer)) << "clearing still works";
}

// Which purge callbacks run: forgetting a peer tells of its devices (never the own one), a
// flush of every cached device; forgetting session tokens tells of none. Each removes the entry.
TEST_F(PeerMaintenanceTest, ForgetAndFlushTellThePurgeCallbacks) {
  struct PurgeCase {
    const char* name;
    size_t removal;  // index into kRemovals
    std::string uri;
    double after;  // seconds to let pass first (push-1 of kPeer expires at 100)
    std::vector<std::string> purged;
  };
  // Forgetting a peer reports only what a normal lookup lists. At 150 s the expired push-1 hides
  // push-2 as well, so no callback runs, though the entry still goes. A flush disregards expiry
  // and reports both. On the sender's own URI, forgetting leaves out push-self and a flush
  // includes it. A URI given in capitals reaches the callback as the caller wrote it.
  const std::vector<PurgeCase> cases = {
      {"forget session tokens", 0, kPeer, 0, {}},
      {"forget session tokens of a list", 1, kPeer, 0, {}},
      {"forget a peer", 2, kPeer, 0,
       {"push-1 mailto:peer@example.com mailto:me@example.com com.vexlo.torvik",
        "push-2 mailto:peer@example.com mailto:me@example.com com.vexlo.torvik"}},
      {"forget a peer given in capitals", 2, "MAILTO:PEER@example.com", 0,
       {"push-1 MAILTO:PEER@example.com mailto:me@example.com com.vexlo.torvik",
        "push-2 MAILTO:PEER@example.com mailto:me@example.com com.vexlo.torvik"}},
      {"forget a peer with an expired device", 2, kPeer, 150, {}},
      {"forget the sender's own URI", 2, kMe, 0,
       {"push-3 mailto:me@example.com mailto:me@example.com com.vexlo.torvik"}},
      {"flush a peer with an expired device", 3, kPeer, 150,
       {"push-1 mailto:peer@example.com mailto:me@example.com com.vexlo.torvik",
        "push-2 mailto:peer@example.com mailto:me@example.com com.vexlo.torvik"}},
      {"flush the sender's own URI", 3, kMe, 0,
       {"push-self mailto:me@example.com mailto:me@example.com com.vexlo.torvik",
        "push-3 mailto:me@example.com mailto:me@example.com com.vexlo.torvik"}},
  };
  for (const PurgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is never set back, but storing afresh makes the expiry times count from this
    // round, so c.after means the same in every case.
    manager_->clearCache();
    purged_.clear();
    storePeerAndSelf();
    engine_.advance(c.after);
    kRemovals[c.removal].run(*manager_, c.uri);
    EXPECT_EQ(purged_, c.purged);
    EXPECT_FALSE(cached(c.uri));
  }
}

TEST_F(PeerMaintenanceTest, ForgettingLeavesOtherURIsAndSendersAlone) {
  storePeerAndSelf();
  ASSERT_TRUE(store(kPeer, {DeviceRecord::numbered(1)}, "mailto:other@example.com"));
  // The empty and the unknown URI have nothing to remove, and they must neither stop the list nor
  // touch another entry such as kMe's.
  manager_->forgetSessionTokensForURIsFromURIService({kPeer, "", "mailto:unknown@example.com"}, kMe, kMessaging);
  EXPECT_FALSE(cached(kPeer));
  EXPECT_TRUE(cached(kMe));
  // The same peer URI under another sender is an entry of its own, which forgetting for kMe must
  // not reach.
  EXPECT_TRUE(manager_->entryForTesting(kPeer, "mailto:other@example.com", kMessaging));
  manager_->forgetPeerTokensForURIFromURIService("", kMe, kMessaging);
  EXPECT_TRUE(cached(kMe));
}

// A purge callback may remove itself or forget more while the others are told.
TEST_F(PeerMaintenanceTest, PurgeCallbacksMayChangeTheRegistryMeanwhile) {
  storePeerAndSelf();
  // The callback holds a reference to this local. It unregisters itself on its first call, so it
  // is not called again after the test has ended.
  int later = 0;
  manager_->addPurgeClientDataBlockForToken(
      [this, &later](const std::string&, const Data&, const std::string&, const std::string&) {
        ++later;
        manager_->removePurgeClientDataBlockForToken(std::string("later"));
        // Drops the entry while its devices are still being reported. The two lines in purged_
        // show that the second device is reported all the same, so the walk must not depend on the
        // entry staying alive.
        manager_->clearCache();
      },
      std::string("later"));
  manager_->forgetPeerTokensForURIFromURIService(kPeer, kMe, kMessaging);
  EXPECT_EQ(later, 1) << "removed after the first device";
  EXPECT_EQ(purged_.size(), 2u);
}

// A device the entry lists with an expired session flushes the entry; a token the entry does
// not list at all (the sender's word only) flushes nothing, so no message can make the daemon
// forget a peer's known devices.
TEST_F(PeerMaintenanceTest, NotingASendersDeviceFlushesOnlyAnExpiredListing) {
  struct NoteCase {
    const char* name;
    Data token;
    double after;
    bool flushed;
  };
  // In the last row push-2 has not itself expired, but push-1 ran out at 100 s and hides the whole
  // URI at 150 s. The token is listed yet not usable, so the entry is flushed. push-9 is in no
  // list and changes nothing at either time.
  const std::vector<NoteCase> cases = {
      {"a cached device", bytes("push-2"), 0, false},
      {"an unlisted device", bytes("push-9"), 0, false},
      {"an unlisted device of an expired URI", bytes("push-9"), 150, false},
      {"a cached device of an expired URI", bytes("push-2"), 150, true},
  };
  for (const NoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->clearCache();
    purged_.clear();
    storePeerAndSelf();
    engine_.advance(c.after);
    manager_->notePeerTokenForURIFromURIService(c.token, kPeer, kMe, kMessaging);
    EXPECT_EQ(cached(kPeer), !c.flushed);
    // The flush reports both devices of the entry, not only the one that was noted, hence two
    // lines.
    EXPECT_EQ(purged_.size(), c.flushed ? 2u : 0u);
  }
  EXPECT_TRUE(log_->containsText("  => Good to go, we have it"));
  EXPECT_TRUE(log_->containsText("  => We don't have it - clearing that peer's map"));
  EXPECT_TRUE(log_->containsText("  => We don't have it - keeping the 2 devices the lookup listed"));

  purged_.clear();
  // The last case flushed kPeer, so the entry has to be stored again before the ignored arguments
  // can be shown to spare it.
  storePeerAndSelf();
  manager_->notePeerTokenForURIFromURIService({}, kPeer, kMe, kMessaging);
  manager_->notePeerTokenForURIFromURIService(bytes("push-9"), "", kMe, kMessaging);
  EXPECT_TRUE(cached(kPeer)) << "an empty token or URI is ignored";
  manager_->notePeerTokenForURIFromURIService(bytes("push-9"), "mailto:unknown@example.com", kMe, kMessaging);
  EXPECT_TRUE(purged_.empty()) << "an uncached URI has nothing to flush";
}

TEST_F(PeerMaintenanceTest, ClearingKeepsDisasterTokensAndRegistrations) {
  storePeerAndSelf();
  int heard = 0;
  manager_->addCompletionBlockForToken(
      [&heard](const std::string&, const Value&, const std::string&, bool, const std::optional<Value>&, bool) {
        ++heard;
      },
      std::string("HVXIDStatusQueryController"));
  // Waits for one named URI, unlike the observer above, and so forms a completion group. Clearing
  // must keep it, or the caller waiting for that query would not hear of its end.
  ASSERT_TRUE(manager_->_addCompletionBlockForURIsFromURIFromService(
      [](const std::string&, const Value&, const std::string&, bool, const std::optional<Value>&, bool) {}, {kPeer},
      kMe, kMessaging));
  manager_->clearCache();
  EXPECT_EQ(manager_->peerMapCountForTesting(), 0u);
  // session-3 belongs to the device stored beside the own one under kMe. The disaster token is
  // held apart from the entries, so it outlives the one it came from.
  EXPECT_EQ(manager_->_disasterModeTokenForURI(kMe), bytes("session-3"));
  EXPECT_EQ(manager_->queryObserverCountForTesting(), 1u);
  // The one block counted is the recorder registered in SetUp.
  EXPECT_EQ(manager_->purgeClientDataBlockCountForTesting(), 1u);
  EXPECT_TRUE(manager_->hasCompletionGroupsForTesting());
  EXPECT_TRUE(purged_.empty());
  EXPECT_EQ(heard, 0);
  EXPECT_TRUE(log_->containsText("Clearing peer and personal caches"));
}

TEST_F(PeerMaintenanceTest, PresenceChecks) {
  storePeerAndSelf();
  const std::string cachedDevice = *HVXCopyIDForTokenWithURI(bytes("push-2"), kPeer);
  const std::string uncachedDevice = *HVXCopyIDForTokenWithURI(bytes("push-9"), kPeer);
  struct PresenceCase {
    const char* name;
    std::string destination;
    double after;
    bool present;
  };
  // The cases share one stored cache and a clock that only runs forward, so those with expired
  // devices must come last: they run at 100 s and 200 s. An empty destination counts as present,
  // which is what lets it pass in a list as well.
  const std::vector<PresenceCase> cases = {
      {"empty destination", "", 0, true},
      {"cached URI", kPeer, 0, true},
      {"cached URI with blanks and capitals", " MAILTO:peer@Example.com ", 0, true},
      {"uncached URI", "mailto:unknown@example.com", 0, false},
      {"token destination of a cached device", cachedDevice, 0, true},
      {"token destination of an unknown device", uncachedDevice, 0, false},
      {"the sender's own URI, own device included", kMe, 0, true},
      {"one device expired", kPeer, 100, false},
      {"token destination of a valid device of an expired URI", cachedDevice, 100, false},
  };
  for (const PresenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.advance(c.after);
    EXPECT_EQ(manager_->hasPeerTokensForURIFromURIService(c.destination, kMe, kMessaging), c.present);
  }
  EXPECT_TRUE(cached(kPeer)) << "checking forgets nothing";
  EXPECT_TRUE(startedQueries_.empty()) << "checking starts no query";
}

TEST_F(PeerMaintenanceTest, PresenceOfAListNeedsEveryDestination) {
  storePeerAndSelf();
  // An empty list has no missing destination and is therefore present.
  EXPECT_TRUE(manager_->hasPeerTokensForURIsFromURIService({}, kMe, kMessaging));
  EXPECT_TRUE(manager_->hasPeerTokensForURIsFromURIService({kPeer, kMe, ""}, kMe, kMessaging));
  // The unknown URI stands between two cached ones, so neither the first nor the last destination
  // may decide the answer alone.
  EXPECT_FALSE(manager_->hasPeerTokensForURIsFromURIService({kPeer, "mailto:unknown@example.com", kMe}, kMe,
                                                            kMessaging));
}

// Peers whose devices have not all expired, for a sender and service.
TEST_F(PeerMaintenanceTest, ActiveURIs) {
  storePeerAndSelf();
  DeviceRecord expired = DeviceRecord::numbered(4);
  // This is the URI's only device. At 150 s it has nothing valid left and drops out of the list,
  // while kPeer stays through push-2.
  expired.expires = Value(int64_t{10});
  ASSERT_TRUE(store("mailto:gone@example.com", {expired}));
  engine_.advance(150);
  std::optional<std::vector<std::string>> active = manager_->activeURIsFromURIService(kMe, kMessaging);
  ASSERT_TRUE(active);
  // The order in which the URIs come is not part of the expectation, so they are sorted before
  // comparing.
  std::sort(active->begin(), active->end());
  EXPECT_EQ(*active, (std::vector<std::string>{kMe, kPeer})) << "one expired and one valid device still count";
  // A missing sender or service gives nullopt, while a sender with nothing cached gives an empty
  // list, so a caller can tell the two apart.
  EXPECT_EQ(manager_->activeURIsFromURIService("", kMessaging), std::nullopt);
  EXPECT_EQ(manager_->activeURIsFromURIService(kMe, ""), std::nullopt);
  EXPECT_EQ(manager_->activeURIsFromURIService("mailto:nobody@example.com", kMessaging), std::vector<std::string>{});
}

}  // namespace
}  // namespace hvx::peers_test
