// A tunnel peer's preferences, OTR and admission fan-outs and the infrastructure Wi-Fi
// preference with its re-check and power-log records.

#include <gtest/gtest.h>

#include "tests/HVXAgent/tunneldelivery/peer/UTunPeerFixture.h"

namespace {

using Log = std::vector<std::string>;

// Checks how a peer spreads one call over its connections and how it keeps the set of services
// that prefer infrastructure Wi-Fi. The tests build a peer through the fixture, call it, move the
// engine's clock and compare the connection log, the recordings in tunnel_ and the power log. A
// YES adds services to the set and schedules a re-check 30 s later; the re-check ends the
// preference if the delivery totals have not moved and otherwise looks again. A dispatch counter
// rises with a change that replaces or cancels the pending re-check, so the older one finds itself
// stale.
hvx::Value utunPeerPrefsStrings(const std::vector<std::string>& strings) {
  hvx::Value::Array array;
  for (const auto& s : strings) array.emplace_back(s);
  return hvx::Value(std::move(array));
}

// The record written for an infrastructure Wi-Fi change.
hvx::ValueDictionary utunPeerPrefsRecord(const std::vector<std::string>& set, bool prefer,
                                         const std::vector<std::string>& services) {
  hvx::ValueDictionary d;
  // Holds the set as it stands after the change, not the services named in the call. An emptied
  // set is written as an empty array, so the key is present either way.
  d.set("HVXServicePrefersInfraWifi", utunPeerPrefsStrings(set));
  // No services means the re-check ended the preference by itself; a call that names services is a
  // client request, whether it says YES or NO.
  d.set("Reason", services.empty() ? "Idle Remove" : "Client Request");
  // This is the value asked for, not whether anyone still prefers Wi-Fi: after YES for A and B, a
  // NO for A gives false although B is still in the set.
  d.set("InfraWiFiState", prefer);
  // The key is left out rather than set to an empty array, because the tests compare whole
  // dictionaries and an extra key would make them differ.
  if (!services.empty()) d.set("Services", utunPeerPrefsStrings(services));
  return d;
}

class UTunPeerPreferencesTest : public hvx::test::UTunPeerFixture {
 protected:
  // Picks the Wi-Fi records by name and keeps their log order, since the default device's peer can
  // also write network statistics to the same power log.
  std::vector<hvx::ValueDictionary> wifiRecords() const {
    std::vector<hvx::ValueDictionary> out;
    for (const auto& e : hvx::test::utunPeerPowerLog()) {
      if (e.name == "HVX Local InfraWiFi Request") out.push_back(e.payload);
    }
    return out;
  }
  // Delivered messages keep moving, so a re-check reschedules.
  void keepMoving() {
    // The counter is static and incremented before use, so the first total is already 1, which
    // differs from the 0 a re-check starts from, and a later call never repeats a value. One call
    // moves the total once, enough for one re-check.
    static uint64_t delivered = 0;
    c("default").queueStats = stats({{"A", {{"localDeliveryQueueStatDeliveredMessageCount", ++delivered}}}});
  }
};

// Each row makes one call on a fresh peer and gives the exact list of connection calls it must
// cause. The order is part of the expectation: admission reaches sync before default, while the
// other full fan-outs end with sync.
TEST_F(UTunPeerPreferencesTest, FanOutsPostInTheirOrders) {
  struct Case {
    const char* name;
    bool cloudSupported;
    std::function<void(hvx::tunneldelivery::HVXUTunPeer&)> call;
    Log log;
  };
  // Rows with cloudSupported false expect the cloud names to be missing. OTR is the exception: it
  // reaches urgentCloud either way and defaultCloud in neither case.
  const std::vector<Case> cases = {
      {"OTR reaches urgent cloud even unsupported", false, [](auto& p) { p.setEnableOTR(true); },
       {"urgent setEnableOTR YES", "urgentCloud setEnableOTR YES", "default setEnableOTR YES", "sync setEnableOTR YES"}},
      {"OTR never reaches default cloud", true, [](auto& p) { p.setEnableOTR(false); },
       {"urgent setEnableOTR NO", "urgentCloud setEnableOTR NO", "default setEnableOTR NO", "sync setEnableOTR NO"}},
      {"awake with the current value posts nothing", true, [](auto& p) { p.setIsPeerAwake(true); }, {}},
      {"awake change, clouds supported", true, [](auto& p) { p.setIsPeerAwake(false); },
       {"urgent setIsPeerAwake NO", "urgentCloud setIsPeerAwake NO", "default setIsPeerAwake NO",
        "defaultCloud setIsPeerAwake NO", "sync setIsPeerAwake NO"}},
      {"awake change, clouds unsupported", false, [](auto& p) { p.setIsPeerAwake(false); },
       {"urgent setIsPeerAwake NO", "default setIsPeerAwake NO", "sync setIsPeerAwake NO"}},
      {"drop", true, [](auto& p) { p.dropDisallowedMessages(); },
       {"urgent dropDisallowedMessages", "urgentCloud dropDisallowedMessages", "default dropDisallowedMessages",
        "defaultCloud dropDisallowedMessages", "sync dropDisallowedMessages"}},
      {"traffic classes", false, [](auto& p) { p.trafficClassesChanged(); },
       {"urgent trafficClassesChanged", "default trafficClassesChanged", "sync trafficClassesChanged"}},
      {"clear stats", false, [](auto& p) { p.clearStats(); }, {"urgent clearStats", "default clearStats", "sync clearStats"}},
      {"cancel", true, [](auto& p) { p.cancelMessageID("m1"); },
       {"urgent cancelMessageID m1", "urgentCloud cancelMessageID m1", "default cancelMessageID m1",
        "defaultCloud cancelMessageID m1", "sync cancelMessageID m1"}},
      {"cancel an empty ID", true, [](auto& p) { p.cancelMessageID(""); }, {}},
      {"cancel no ID", true, [](auto& p) { p.cancelMessageID(std::nullopt); }, {}},
      {"admission: urgent, sync, default", true, [](auto& p) { p.admissionPolicyChangedForTopicAllowed("t", false); },
       {"urgent admission t NO", "urgentCloud admission t NO", "sync admission t NO", "default admission t NO",
        "defaultCloud admission t NO"}},
      {"forced negotiation: that priority's queue only", true,
       [](auto& p) { p.forceOTRNegotiationForTopicPriorityCompletionBlock("t", 200, nullptr); },
       {"default forceOTRNegotiation t 200", "defaultCloud forceOTRNegotiation t 200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once for this test, so each round tears down first. The
    // last round's fixture is left for the framework's own TearDown.
    TearDown();
    SetUp();
    makePeer(false);
    // Both cloud flags take the same value, so a row covers both clouds supported or neither, not
    // a mix of the two.
    peer_->setSupportsCloudUrgentConnection(c.cloudSupported);
    peer_->setSupportsCloudDefaultConnection(c.cloudSupported);
    c.call(*peer_);
    // Compares the complete log, so an additional, missing or reordered call fails the row as
    // well.
    EXPECT_EQ(takeLog(), c.log);
  }
  // Read after the whole table, although other rows and their SetUp calls follow the clear stats
  // row. The count therefore has to survive SetUp, and exactly 1 also shows that no other row
  // clears the statistics.
  EXPECT_EQ(tunnel_->statsCleared, 1) << "clearStats also reaches the tunnel controller";
}

// Covers both ways a caller could get the wrong number of answers: none when no queue matches the
// priority, and two when a priority maps to a local and a cloud connection.
TEST_F(UTunPeerPreferencesTest, ForcedNegotiationCompletesOnce) {
  makePeer(false);
  peer_->setSupportsCloudUrgentConnection(true);
  std::vector<std::optional<HVXError>> results;
  // Keeps only the error; the size of results is what counts how often the caller was answered.
  auto record = [&](const std::optional<std::string>&, double, const std::optional<HVXError>& error) {
    results.push_back(error);
  };
  // A priority naming no queue completes at once with an error instead of never.
  peer_->forceOTRNegotiationForTopicPriorityCompletionBlock("t", 150, record);
  // No engine step lies between the call and this check, so the error has to arrive without any
  // queued work being run.
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].has_value());
  EXPECT_EQ(results[0]->domain(), hvx::tunneldelivery::kHVXUTunPeerErrorDomain);
  EXPECT_EQ(results[0]->code(), hvx::tunneldelivery::kHVXUTunPeerErrorInvalidPriority);
  EXPECT_EQ(takeLog(), Log{});
  // Both urgent connections are handed the callback; only the first answer reaches the caller.
  results.clear();
  // 300 selects the urgent queue, and with the cloud connection supported that means two
  // connections, each able to answer.
  peer_->forceOTRNegotiationForTopicPriorityCompletionBlock("t", 300, record);
  // The connections receive their callbacks from queued work, so the engine has to run before
  // otrCompletions can be indexed.
  engine_.runReady();
  ASSERT_EQ(c("urgent").otrCompletions.size(), 1u);
  ASSERT_EQ(c("urgentCloud").otrCompletions.size(), 1u);
  // The cloud connection answers first here, which shows that the winner is whoever answers first
  // and not the local connection. The second answer below must be swallowed.
  c("urgentCloud").otrCompletions[0]("token", 1.5, std::nullopt);
  c("urgent").otrCompletions[0]("token", 2.0, std::nullopt);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].has_value());
}

// The first YES at 0 s would re-check at 30 s, the second at 10 s re-checks at 40 s. The clock is
// stopped at 30 s and at 40 s to show that only the later one reads the link statistics.
TEST_F(UTunPeerPreferencesTest, SecondPreferenceReplacesTheFirstRecheck) {
  makePeer(true);
  keepMoving();
  peer_->setPreferInfraWiFiServices(true, {"A"});
  engine_.advance(10);
  peer_->setPreferInfraWiFiServices(true, {"B"});
  // Services from separate calls are merged; the second call does not replace the set left by the
  // first.
  EXPECT_EQ(peer_->servicesPreferringInfraWiFi(), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(peer_->dispatchCounterInfraWiFi(), 2u);
  engine_.advance(20);
  EXPECT_EQ(tunnel_->linkStatsReads, 0) << "the first re-check is stale";
  engine_.advance(10);
  EXPECT_EQ(tunnel_->linkStatsReads, 1);
  // The tunnel controller is told again on the second YES, although the preference was already on.
  EXPECT_EQ(tunnel_->preferInfraWiFi, (std::vector<bool>{true, true}));
  // The second record carries the merged set A and B, but names only B as the service that asked.
  EXPECT_EQ(wifiRecords(), (std::vector<hvx::ValueDictionary>{utunPeerPrefsRecord({"A"}, true, {"A"}),
                                                               utunPeerPrefsRecord({"A", "B"}, true, {"B"})}));
}

// Removing one service while another stays must not touch the pending re-check: the counter
// remains at 1, so the one scheduled by the YES is still valid and reads the statistics at 30 s.
TEST_F(UTunPeerPreferencesTest, NoForOneOfTwoKeepsTheRecheck) {
  makePeer(true);
  keepMoving();
  peer_->setPreferInfraWiFiServices(true, {"A", "B"});
  peer_->setPreferInfraWiFiServices(false, {"A"});
  EXPECT_EQ(peer_->servicesPreferringInfraWiFi(), (std::set<std::string>{"B"}));
  EXPECT_EQ(tunnel_->preferInfraWiFi, std::vector<bool>{true}) << "the tunnel controller hears nothing of the NO";
  EXPECT_EQ(peer_->dispatchCounterInfraWiFi(), 1u);
  EXPECT_EQ(wifiRecords().back(), utunPeerPrefsRecord({"B"}, false, {"A"}));
  engine_.advance(30);
  EXPECT_EQ(tunnel_->linkStatsReads, 1);
}

TEST_F(UTunPeerPreferencesTest, NoForTheLastCancelsTheRecheck) {
  makePeer(true);
  peer_->setPreferInfraWiFiServices(true, {"A"});
  peer_->setPreferInfraWiFiServices(false, {"A"});
  // When the last service leaves, the set becomes nullopt, not an empty set. The record still
  // writes it as an empty array.
  EXPECT_EQ(peer_->servicesPreferringInfraWiFi(), std::nullopt);
  EXPECT_EQ(tunnel_->preferInfraWiFi, (std::vector<bool>{true, false}));
  // Passes the moment when the re-check of the YES was due; no read means it was cancelled and not
  // merely late.
  engine_.advance(30);
  EXPECT_EQ(tunnel_->linkStatsReads, 0);
  EXPECT_EQ(wifiRecords().back(), utunPeerPrefsRecord({}, false, {"A"}));
}

// A NO with nothing to remove is still handled as a change: the controller hears it, the counter
// goes from 0 to 1 and a record with an empty set is written.
TEST_F(UTunPeerPreferencesTest, NoWithoutASetStillTellsAndRecords) {
  makePeer(true);
  peer_->setPreferInfraWiFiServices(false, {"C"});
  EXPECT_EQ(tunnel_->preferInfraWiFi, std::vector<bool>{false});
  EXPECT_EQ(peer_->dispatchCounterInfraWiFi(), 1u);
  EXPECT_EQ(wifiRecords(), std::vector<hvx::ValueDictionary>{utunPeerPrefsRecord({}, false, {"C"})});
}

TEST_F(UTunPeerPreferencesTest, CallsThatDoNotApplyChangeNothing) {
  struct Case {
    const char* name;
    bool defaultPeer;
    bool localSetup;
    std::vector<std::string> services;
  };
  // Each row breaks one condition and leaves the other two fulfilled, so a failing row points at a
  // single check.
  for (const Case& c : std::vector<Case>{{"empty list", true, false, {}},
                                         {"a Velith peer", false, false, {"A"}},
                                         {"during local set-up", true, true, {"A"}}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Recordings in tunnel_ can outlast SetUp, so they are emptied by hand; otherwise one row's
    // calls would be counted in the next.
    tunnel_->preferInfraWiFi.clear();
    tunnel_->linkPreferences.clear();
    makePeer(c.defaultPeer);
    peer_->setLocalSetupInProgress(c.localSetup);
    peer_->setPreferInfraWiFiServices(true, c.services);
    peer_->setLinkPreferences("svc");
    EXPECT_EQ(peer_->servicesPreferringInfraWiFi(), std::nullopt);
    EXPECT_EQ(peer_->dispatchCounterInfraWiFi(), 0u);
    EXPECT_TRUE(tunnel_->preferInfraWiFi.empty());
    EXPECT_TRUE(wifiRecords().empty());
    // Link preferences depend on the kind of peer and on local set-up but not on the service list,
    // so the empty list row still expects one. Comparing with a std::string compares the text, not
    // the two pointers.
    EXPECT_EQ(tunnel_->linkPreferences.size(), c.name == std::string("empty list") ? 1u : 0u);
  }
}

// A missing preference is dropped and not passed on as an empty one, so only the second call is
// seen.
TEST_F(UTunPeerPreferencesTest, LinkPreferencesReachTheTunnelController) {
  makePeer(true);
  peer_->setLinkPreferences(std::nullopt);
  peer_->setLinkPreferences("dummyService");
  EXPECT_EQ(tunnel_->linkPreferences, Log{"dummyService"});
}

// Follows a preference to its natural end. At 30 s the totals differ from the initial 0 and are
// stored, at 60 s they are unchanged, so the set is dropped, the controller is told NO and an Idle
// Remove record is written.
TEST_F(UTunPeerPreferencesTest, RecheckFindingTheSameTotalsEndsThePreference) {
  makePeer(true);
  hvx::ValueDictionary infra;
  infra.set("packetsReceived", uint64_t{5});
  tunnel_->linkStats.set("InfraWiFi", hvx::Value(infra));
  tunnel_->socketPacketsReceived = 2;
  c("urgent").queueStats = stats({{"A", {{"localDeliveryQueueStatDeliveredMessageCount", 4}}}});
  peer_->setPreferInfraWiFiServices(true, {"A"});
  engine_.advance(30);  // totals moved from 0: stored, looked at again
  EXPECT_EQ(peer_->servicesPreferringInfraWiFi(), (std::set<std::string>{"A"}));
  engine_.advance(30);  // the same totals
  EXPECT_EQ(peer_->servicesPreferringInfraWiFi(), std::nullopt);
  EXPECT_EQ(tunnel_->preferInfraWiFi, (std::vector<bool>{true, false}));
  EXPECT_EQ(wifiRecords().back(), utunPeerPrefsRecord({}, false, {}));
  EXPECT_FALSE(wifiRecords().back().contains("Services"));
  // Long enough for two more re-checks, so a timer left running would raise the count above 2.
  engine_.advance(60);
  EXPECT_EQ(tunnel_->linkStatsReads, 2) << "no further re-check";
}

TEST_F(UTunPeerPreferencesTest, CloudStatisticsCountOnlyWhileSupported) {
  makePeer(true);
  // Only the urgent cloud connection's deliveries move: unsupported, the totals stay the same.
  peer_->setPreferInfraWiFiServices(true, {"A"});
  // Set once and never changed again. While the cloud is unsupported these 9 deliveries are not
  // counted, the total stays at its initial 0 and the first re-check already ends the preference.
  c("urgentCloud").queueStats = stats({{"A", {{"localDeliveryQueueStatDeliveredMessageCount", 9}}}});
  engine_.advance(30);
  EXPECT_EQ(peer_->servicesPreferringInfraWiFi(), std::nullopt);
  peer_->setSupportsCloudUrgentConnection(true);
  // The preference has to be asked for again because the re-check above removed it. This time the
  // 9 counts as movement, so the set outlives its first re-check.
  peer_->setPreferInfraWiFiServices(true, {"A"});
  engine_.advance(30);
  EXPECT_EQ(peer_->servicesPreferringInfraWiFi(), (std::set<std::string>{"A"}));
}

// Unpairing is tried without and then with a preference. It raises the counter both times, but
// tells the tunnel controller NO only when there was a set to drop.
TEST_F(UTunPeerPreferencesTest, UnpairStart) {
  makePeer(true);
  peer_->unpairStart();
  EXPECT_TRUE(peer_->localSetupInProgress());
  EXPECT_EQ(peer_->dispatchCounterInfraWiFi(), 1u);
  EXPECT_TRUE(tunnel_->preferInfraWiFi.empty());
  // unpairStart leaves local set-up in progress, and during it a preference is ignored, so it must
  // be ended before the next YES can count.
  peer_->setLocalSetupInProgress(false);
  peer_->setPreferInfraWiFiServices(true, {"A"});
  const size_t records = wifiRecords().size();
  peer_->unpairStart();
  EXPECT_EQ(peer_->servicesPreferringInfraWiFi(), std::nullopt);
  EXPECT_EQ(tunnel_->preferInfraWiFi, (std::vector<bool>{true, false}));
  // One step for the first unpairing, one for the YES and one for the second unpairing.
  EXPECT_EQ(peer_->dispatchCounterInfraWiFi(), 3u);
  EXPECT_EQ(wifiRecords().size(), records) << "no record for unpairing";
  engine_.advance(30);
  EXPECT_EQ(tunnel_->linkStatsReads, 0) << "the re-check is cancelled";
}

}  // namespace
