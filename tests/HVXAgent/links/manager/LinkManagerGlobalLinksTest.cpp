// The default paired device's cloud path (allocation decision, bring-up, bring-down), the session
// and UDP global link pass-throughs and the phone-call state, with made global links, a recording
// relay allocator and cellular monitor, on the test engine.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "HVXAgent/links/api/HVXGlobalLink.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/api/HVXLinkRelayAllocator.h"
#include "platform/interfaces/StaticNetworkConfigurationStore.h"
#include "tests/HVXAgent/links/manager/LinkManagerTestSupport.h"

using namespace hvx::test::linkmanager;

namespace {

const std::string kGlobalLinksSession = "SESSION-0001";
const std::string kGlobalLinksDevice = "device-udp-01";

// A global link that records what it is asked, as "<operation> <arguments>".
class RecordingCloudLink final : public ScriptedLinkOf<HVXGlobalLink> {
 public:
  // The state is passed to the base and the reachability is kept as given. Nothing here changes
  // the latter, so a test that needs another value has to have another link made.
  RecordingCloudLink(HVXLinkState state, bool reachable)
      : ScriptedLinkOf<HVXGlobalLink>("GlobalLink", state, 48), reachable_(reachable) {}
  // A missing option, one that is not a boolean and a false one are all written as forced=0;
  // forced=1 needs a real true.
  void startWithOptions(const hvx::ValueDictionary& options) override {
    const hvx::Value* forced = options.find(HVXGlobalLinkOptionForceRelayKey);
    calls.push_back(std::string("start forced=") + (forced && forced->boolValue().value_or(false) ? "1" : "0"));
  }
  HVXLinkType defaultLinkType() const override { return HVXLinkTypeTrexaWiFi; }
  // The answer is the same whichever interface is asked about.
  bool hasReachableInterface(int) const override { return reachable_; }
  void connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler(
      const HVXGlobalLinkSessionInfo& info, std::shared_ptr<const HVXInterfaceAddress> address,
      std::shared_ptr<const HVXNAT64Prefix> prefix, ErrorHandler handler) override {
    const hvx::Value* relay = info.values.find("relay-session-id");
    // The line grows with what was passed: a dash stands for a missing or non-text session id, and
    // the two endings appear only for a given address or prefix and a given handler. An exact
    // comparison thus also proves that nothing else was handed over.
    calls.push_back("connect " + std::string(relay && relay->stringValue() ? *relay->stringValue() : "-") +
                    (address || prefix ? " with-address" : "") + (handler ? " handler" : ""));
    // Kept and not called, so the test decides when the link counts as connected. The move comes
    // after the line above, which still has to see whether a handler was given.
    connectHandler = std::move(handler);
  }
  // Records the request and nothing more: the state stays, the handler is not called and no
  // disconnect is reported back to the manager.
  void disconnectWithCompletionHandler(ErrorHandler handler) override {
    calls.push_back(std::string("disconnect") + (handler ? " handler" : ""));
  }
  void setAcceptedRelaySessionOptions(const std::string& relaySessionID, const hvx::ValueDictionary&) override {
    calls.push_back("accepted " + relaySessionID);
  }
  void sendSKEData(const hvx::Data& data) override { calls.push_back("ske " + std::to_string(data.size())); }
  // std::to_string turns the 8-bit id into an int, so -3 is written as "-3" and not as a
  // character.
  void setDefaultUnderlyingLink(int8_t linkID) override { calls.push_back("default " + std::to_string(linkID)); }
  // The tag stays unsigned on its way into the text. The 4000000000 used below lies above
  // 2147483647, the largest signed 32-bit value, and would come out negative if it were narrowed
  // to that type.
  void setPacketNotificationFilterUniqueTagIsEnabled(int8_t linkID, uint32_t tag, bool enabled) override {
    calls.push_back("filter " + std::to_string(linkID) + " " + std::to_string(tag) + " " + (enabled ? "1" : "0"));
  }
  void dropIPPacketsPayloadArray(int8_t linkID, const std::vector<hvx::ValueDictionary>& payloads) override {
    calls.push_back("drop " + std::to_string(linkID) + " " + std::to_string(payloads.size()));
  }
  void updateProtocolQualityOfServiceIsGood(int8_t linkID, bool good) override {
    calls.push_back("qos " + std::to_string(linkID) + " " + (good ? "1" : "0"));
  }
  void stopKeepAlive(const std::vector<int8_t>& linkIDs) override {
    calls.push_back("keepalive " + std::to_string(linkIDs.size()));
  }
  // Fills in three distinct values, so swapped outputs would be noticed. It writes without
  // looking, so all three pointers must be valid.
  void currentCellularSignalStrengthSignalStrengthSignalGrade(int32_t* raw, int32_t* strength,
                                                              int32_t* grade) override {
    calls.push_back("signal");
    *raw = -90;
    *strength = 3;
    *grade = 2;
  }
  // Not recorded, so a network or radio notice from the manager cannot disturb the exact
  // comparisons of calls.
  void handleNetworkAddressChangesHasIPv6AddressChange(bool, bool) override {}
  void handleCellularRATChange() override {}

  std::vector<std::string> calls;
  ErrorHandler connectHandler;

 private:
  bool reachable_;
};

// A UDP global link that records its three operations.
class RecordingDirectLink final : public ScriptedLinkOf<HVXUDPGlobalLink> {
 public:
  RecordingDirectLink() : ScriptedLinkOf<HVXUDPGlobalLink>("UDPGlobalLink", HVXLinkStateNotReady, 28) {}
  // Answers within the call, with two fixed bytes and no error. A test can therefore look at the
  // result without running the queue.
  void createConnectionDataDataReadyHandler(const std::string& party, DataReadyHandler handler) override {
    calls.push_back("create " + party);
    if (handler) handler(hvx::Data{1, 2}, std::nullopt);
  }
  void processRemoteConnectionDataCompletionHandler(const hvx::Data& data, ErrorHandler handler) override {
    calls.push_back("process " + std::to_string(data.size()));
    if (handler) handler(std::nullopt);
  }
  void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string& device, bool initiator,
                                                                      const std::string& party, bool mi) override {
    calls.push_back("startConnection " + device + " " + (initiator ? "1" : "0") + " " + party + " " + (mi ? "1" : "0"));
  }
  std::vector<std::string> calls;
};

// Makes global links in the state and reachability the test sets next; counts what it made.
class CloudLinkMaker final : public HVXGlobalLinkFactory {
 public:
  std::shared_ptr<HVXGlobalLink> globalLinkWithDeviceUniqueIDCbuuid(const std::optional<std::string>&,
                                                                   const std::string& cbuuid) override {
    // No link is a regular answer of this factory and lets a test reach the manager's error path.
    if (!makesLinks) return nullptr;
    auto link = std::make_shared<RecordingCloudLink>(nextState, nextReachable);
    link->setCbuuid(cbuuid);
    // The list shares ownership of the links, so they outlive their removal from the manager's
    // table, and its size tells how many were made.
    made.push_back(link);
    return link;
  }
  std::shared_ptr<HVXUDPGlobalLink> udpGlobalLinkWithDeviceUniqueIDCbuuid(const std::optional<std::string>&,
                                                                         const std::string& cbuuid) override {
    // UDP links are made whatever makesLinks says and do not enter the list, so made counts relay
    // links alone.
    auto link = std::make_shared<RecordingDirectLink>();
    link->setCbuuid(cbuuid);
    return link;
  }
  bool makesLinks = true;
  // Read when a link is made. A change affects the next link and leaves those already made as they
  // are.
  HVXLinkState nextState = HVXLinkStateNotReady;
  bool nextReachable = true;
  std::vector<std::shared_ptr<RecordingCloudLink>> made;
};

// Counts allocation requests and checks they arrive on the main queue.
class RecordingCloudAllocator final : public HVXLinkRelayAllocator {
 public:
  void setupNewAllocationToDefaultPairedDevice() override {
    // The check sits in the fake, so any test that triggers a request off the main thread fails,
    // even if it does not look at threads itself.
    EXPECT_TRUE(platform::Queue::isMainThread());
    ++requests;
  }
  int requests = 0;
};

// Counts the delegates registered.
class RecordingCloudMonitor final : public HVXCellularLinkMonitor {
 public:
  void addCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>& d) override {
    // Null is ignored here and in the removal, so the number is that of real delegates added and
    // not yet removed; zero means that the manager has cleaned up after itself.
    if (d) ++delegates;
  }
  void removeCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>& d) override {
    if (d) --delegates;
  }
  // The remaining operations refuse, do nothing or give empty values; the tests here read nothing
  // from them.
  bool setPacketNotificationFilterRemoteUniqueTag(const sockaddr*, const sockaddr*, uint32_t) override { return false; }
  void removePacketNotificationFilter() override {}
  bool dropIPPacketsLocalAddressRemoteAddressIsRelay(const std::vector<hvx::ValueDictionary>&, const sockaddr*,
                                                     const sockaddr*, bool) override {
    return false;
  }
  void updateProtocolQualityOfServiceLocalAddress(bool, const sockaddr*) override {}
  void currentCellularSignalStrengthSignalStrengthSignalGrade(int32_t*, int32_t*, int32_t*) override {}
  std::optional<std::string> cellularDataInterfaceName() const override { return std::nullopt; }
  uint64_t radioAccessTechnology() const override { return 0; }
  uint32_t cellularMTU() const override { return 0; }
  int delegates = 0;
};

// A store that lets the network-interface listener register.
class CloudListenerStore final : public platform::StaticNetworkConfigurationStore {
 public:
  // Tokens run from 1 upwards without repeats. The handler is not kept, so registering succeeds
  // but this store never reports a change.
  uint64_t addChangeObserver(const std::string&, ChangeHandler) override { return ++tokens; }
  uint64_t tokens = 0;
};

class LinkManagerCloudPathTest : public LinkManagerFixture {
 protected:
  void SetUp() override {
    // The fakes go in before the base SetUp, so whatever is set up there already finds them. Later
    // calls of makeManager() in a test use the same ones, which is why their counts run on from
    // row to row.
    hvx::Instances::installForTesting<HVXGlobalLinkFactory>(maker_);
    hvx::Instances::installForTesting<HVXLinkRelayAllocator>(allocator_);
    hvx::Instances::installForTesting<HVXCellularLinkMonitor>(monitor_);
    hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(store_);
    LinkManagerFixture::SetUp();
  }

  std::shared_ptr<RecordingCloudLink> defaultCloudLink() const {
    // The result is null both when nothing is filed under the key and when the link is of another
    // type, so a plain truth check serves as "is there a recording link".
    return std::dynamic_pointer_cast<RecordingCloudLink>(
        manager_->linkForDeviceIDLinkKey(kLinkManagerDefaultKey, kHVXLinkGlobalKey));
  }
  std::shared_ptr<RecordingCloudLink> sessionCloudLink() const {
    return std::dynamic_pointer_cast<RecordingCloudLink>(
        manager_->linkForDeviceIDLinkKey(kGlobalLinksSession, kHVXLinkGlobalKey));
  }
  int allocations() {
    // The queue has to run first: a request still waiting there would not have reached the
    // allocator and would be missed. The number is a running total, not the requests since the
    // last call.
    engine_.runReady();
    return allocator_->requests;
  }
  static HVXGlobalLinkSessionInfo sessionInfo(const std::string& relaySessionID) {
    HVXGlobalLinkSessionInfo info;
    // Just the one entry the recording link writes down, so that each test can follow its own id
    // through to "connect <id>".
    info.values.set("relay-session-id", hvx::Value(relaySessionID));
    return info;
  }

  std::shared_ptr<CloudLinkMaker> maker_ = std::make_shared<CloudLinkMaker>();
  std::shared_ptr<RecordingCloudAllocator> allocator_ = std::make_shared<RecordingCloudAllocator>();
  std::shared_ptr<RecordingCloudMonitor> monitor_ = std::make_shared<RecordingCloudMonitor>();
  std::shared_ptr<CloudListenerStore> store_ = std::make_shared<CloudListenerStore>();
};

// ---- the allocation decision ----

struct CloudStartCase {
  // State, reachability, current type and the brought-up flag are what the test sets; the four
  // fields from allocations on are what it expects afterwards.
  const char* name;
  HVXLinkState state;
  bool reachable;
  HVXLinkType currentType;
  bool broughtUp;
  int allocations;
  bool shouldStartAllocation;  // left set for the next usable Wi-Fi address
  bool delayed;
  bool wiFiUp;
};

// A request needs a link that is not ready or could not connect, a reachable interface, no earlier
// bring-up and a current link other than the companion one. The refusals differ: a missing
// interface or an earlier bring-up leaves shouldStartAllocation set and Wi-Fi up, a link that is
// going or gone sets the delay, and a connecting or connected link leaves nothing behind.
TEST_F(LinkManagerCloudPathTest, StartRequestsAnAllocationOnlyWhenEveryConditionHolds) {
  const CloudStartCase cases[] = {
      {"not ready", HVXLinkStateNotReady, true, HVXLinkTypeNone, false, 1, false, false, true},
      {"could not connect", HVXLinkStateCantConnect, true, HVXLinkTypeInfraWifi, false, 1, false, false, true},
      {"no reachable interface", HVXLinkStateNotReady, false, HVXLinkTypeNone, false, 0, true, false, true},
      {"already brought up", HVXLinkStateNotReady, true, HVXLinkTypeNone, true, 0, true, false, true},
      {"Bluetooth companion link current", HVXLinkStateNotReady, true, HVXLinkTypeFluxar, false, 0, false, false,
       false},
      {"connecting", HVXLinkStateConnecting, true, HVXLinkTypeNone, false, 0, false, false, false},
      {"connected", HVXLinkStateConnected, true, HVXLinkTypeNone, false, 0, false, false, false},
      {"disconnecting", HVXLinkStateDisconnecting, true, HVXLinkTypeNone, false, 0, false, true, false},
      {"disconnected", HVXLinkStateDisconnected, true, HVXLinkTypeNone, false, 0, false, true, false},
  };
  for (const CloudStartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the start, because the manager has the link made during that call and the maker
    // reads both values then.
    maker_->nextState = c.state;
    maker_->nextReachable = c.reachable;
    // The allocator is shared by all rows while the manager is new in each, so its count has to be
    // reset here.
    allocator_->requests = 0;
    manager_ = makeManager({});
    manager_->setCurrentDefaultDeviceLinkTypeForTesting(c.currentType);
    manager_->setIsGlobalLinkBroughtUpForTesting(c.broughtUp);

    manager_->startGlobalLinkForDefaultPairedDevice();

    EXPECT_EQ(allocations(), c.allocations);
    EXPECT_EQ(manager_->shouldStartAllocation(), c.shouldStartAllocation);
    EXPECT_EQ(manager_->delayedGlobalLinkBringUp(), c.delayed);
    EXPECT_EQ(manager_->isWiFiBroughtUp(), c.wiFiUp);
    // The flag is true if it was set beforehand or if this start made a request. "Already brought
    // up" is true with 0 requests, "not ready" with 1, and "connected" is false with neither.
    EXPECT_EQ(manager_->isGlobalLinkBroughtUp(), c.broughtUp || c.allocations == 1);
    // Outside the companion link the default device's global link exists, started with forced relay.
    if (c.currentType == HVXLinkTypeFluxar) {
      EXPECT_FALSE(defaultCloudLink());
    } else {
      ASSERT_TRUE(defaultCloudLink());
      EXPECT_EQ(defaultCloudLink()->calls.front(), "start forced=1");
    }
  }
}

TEST_F(LinkManagerCloudPathTest, TwoStartsRequestOneAllocationOverOneLink) {
  manager_->startGlobalLinkForDefaultPairedDevice();
  // The queue has not run since the first start, so the guard against a second request must
  // already hold while the first is still waiting. The single link shows that the second start
  // found the filed one.
  manager_->startGlobalLinkForDefaultPairedDevice();
  EXPECT_EQ(allocations(), 1);
  EXPECT_EQ(maker_->made.size(), 1u);
}

// Asking for the decision is not free of effects: it files the default device's link even when the
// answer is no.
TEST_F(LinkManagerCloudPathTest, DecisionWithoutInterfaceCreatesTheLinkAndAnswersNo) {
  maker_->nextReachable = false;
  EXPECT_FALSE(manager_->_shouldStartTXAllocation());
  ASSERT_TRUE(defaultCloudLink());
  EXPECT_EQ(maker_->made.size(), 1u);
}

TEST_F(LinkManagerCloudPathTest, DelayedBringUpIsRetriedAtTheNextCloudDisconnect) {
  maker_->nextState = HVXLinkStateDisconnecting;
  // Starting twice on a link that is going away leaves one mark, not two pending requests: the
  // disconnect below leads to a single allocation.
  manager_->startGlobalLinkForDefaultPairedDevice();
  manager_->startGlobalLinkForDefaultPairedDevice();
  EXPECT_TRUE(manager_->delayedGlobalLinkBringUp());
  EXPECT_EQ(allocations(), 0);

  // Keeping the old link lets the test read its invalidations after the manager has let go. It
  // also keeps its address in use, so the comparison with the new link cannot succeed or fail by
  // chance.
  std::shared_ptr<RecordingCloudLink> old = defaultCloudLink();
  ASSERT_TRUE(old);
  // Must come before the callback, which makes the replacement link. With the old setting the new
  // link would be disconnecting as well, and the bring-up would be put off again.
  maker_->nextState = HVXLinkStateNotReady;
  manager_->linkDidDisconnectOverCloudCbuuid(old, std::nullopt, kLinkManagerDefaultKey);

  EXPECT_EQ(old->invalidations, 1);
  ASSERT_TRUE(defaultCloudLink());
  EXPECT_NE(defaultCloudLink(), old);
  EXPECT_EQ(allocations(), 1);
  EXPECT_FALSE(manager_->delayedGlobalLinkBringUp());
  EXPECT_TRUE(manager_->isGlobalLinkBroughtUp());
}

TEST_F(LinkManagerCloudPathTest, CloudDisconnectWithoutDelayRequestsNothing) {
  manager_->startGlobalLinkForDefaultPairedDevice();
  ASSERT_EQ(allocations(), 1);
  // The same callback without a pending delay only clears up: the link leaves the table, the flag
  // falls and the total stays at the 1 from the start.
  manager_->linkDidDisconnectOverCloudCbuuid(defaultCloudLink(), std::nullopt, kLinkManagerDefaultKey);
  EXPECT_EQ(allocations(), 1);
  EXPECT_FALSE(manager_->isGlobalLinkBroughtUp());
  EXPECT_FALSE(defaultCloudLink());
}

// ---- connecting ----

TEST_F(LinkManagerCloudPathTest, AllocationConnectsTheDefaultDeviceLinkUnlessOnTheCompanionLink) {
  // An allocation that arrives while the companion link is in use is dropped whole: no link is
  // made and the bring-up flag stays clear, so a later one can still go through.
  manager_->setCurrentDefaultDeviceLinkTypeForTesting(HVXLinkTypeFluxar);
  manager_->connectGlobalLinkForDefaultPairedDevice(sessionInfo("R1"));
  EXPECT_FALSE(defaultCloudLink());
  EXPECT_FALSE(manager_->isGlobalLinkBroughtUp());

  manager_->setCurrentDefaultDeviceLinkTypeForTesting(HVXLinkTypeNone);
  manager_->connectGlobalLinkForDefaultPairedDevice(sessionInfo("R1"));
  ASSERT_TRUE(defaultCloudLink());
  // The link is started before it is connected. There is no " handler" at the end because the
  // default device's connect passes none, unlike that of a session below.
  EXPECT_EQ(defaultCloudLink()->calls, (std::vector<std::string>{"start forced=1", "connect R1"}));
  EXPECT_TRUE(manager_->isGlobalLinkBroughtUp());
  // Bringing up a global link also registers the manager for cellular events and network changes.
  // Stopping the last one has to undo both, as a test below checks.
  EXPECT_EQ(monitor_->delegates, 1);
  EXPECT_TRUE(manager_->hasNetworkInterfaceListener());
}

TEST_F(LinkManagerCloudPathTest, SessionConnectHandsInfoAndDelegateToTheSessionLink) {
  // The test holds the session for as long as it is needed: the link's reference has to be locked
  // before use and does not keep the object alive.
  auto session = std::make_shared<RecordingLinkOwner>("session");
  HVXGlobalLinkSessionInfo info = sessionInfo("R2");
  info.alternateDelegate = session;
  bool called = false;
  manager_->connectGlobalLinkSessionInfoConnectReadyHandler(kGlobalLinksSession, info,
                                                            [&](const std::optional<HVXError>&) { called = true; });
  std::shared_ptr<RecordingCloudLink> link = sessionCloudLink();
  ASSERT_TRUE(link);
  // A session's link is started without forced relay, in contrast to the default device's, and its
  // connect carries the caller's handler.
  EXPECT_EQ(link->calls, (std::vector<std::string>{"start forced=0", "connect R2 handler"}));
  EXPECT_EQ(link->alternateDelegate().lock(), session);
  engine_.runReady();
  EXPECT_FALSE(called);  // kept by the link until it connects
  // Plays the link's part on connecting. The manager passed the handler through, so calling it
  // here reaches the caller directly.
  link->connectHandler(std::nullopt);
  EXPECT_TRUE(called);
}

// A session's own events of its global link, as the session hears them.
class CloudSessionEventsOwner final : public HVXLinkDelegate {
 public:
  // Connects, disconnects and packets are outside this class's interest and leave no line, so the
  // event list holds the underlying-link, key, radio and report events alone.
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer*,
                                                    const OptionalID&, const OptionalID&) override {
    return true;
  }
  void linkDidReceiveSKEData(const std::shared_ptr<HVXLink>& link, const hvx::Data& data) override {
    record(link, "ske " + std::to_string(data.size()));
  }
  void linkDidConnectUnderlyingLinkLocalAttributesRemoteAttributes(const std::shared_ptr<HVXLink>& link, int8_t linkID,
                                                                   const hvx::ValueDictionary& local,
                                                                   const hvx::ValueDictionary& remote) override {
    record(link, "connected " + std::to_string(linkID) + " " + std::to_string(local.size()) + " " +
                     std::to_string(remote.size()));
  }
  void linkDidDisconnectUnderlyingLinkID(const std::shared_ptr<HVXLink>& link, int8_t linkID) override {
    record(link, "disconnected " + std::to_string(linkID));
  }
  void linkDidDefaultUnderlyingLinkChangeSucceededCurrentDefaultLinkID(const std::shared_ptr<HVXLink>& link,
                                                                       bool succeeded, int8_t linkID) override {
    record(link, "default " + std::to_string(succeeded) + " " + std::to_string(linkID));
  }
  void linkDidRATChange(const std::shared_ptr<HVXLink>& link, uint8_t rat) override { record(link, "rat " + std::to_string(rat)); }
  void linkDidCellularMTUChange(const std::shared_ptr<HVXLink>& link, uint16_t mtu) override {
    record(link, "mtu " + std::to_string(mtu));
  }
  void linkDidReceiveReportEvent(const std::shared_ptr<HVXLink>& link, const hvx::ValueDictionary& event) override {
    record(link, "report " + std::to_string(event.size()));
  }

  // To be set before the first event. While it is null, an event that names a real link gets the
  // "another link" ending.
  std::shared_ptr<HVXLink> expectedLink;
  std::vector<std::string> events;

 private:
  void record(const std::shared_ptr<HVXLink>& link, const std::string& event) {
    // A wrong link changes the text of the event, so one comparison of the list checks the events,
    // their order and the link they name.
    events.push_back(event + (link == expectedLink ? "" : " (another link)"));
  }
};

struct CloudConnectFailureCase {
  const char* name;
  // The settings ask for a fixed destination; the factory could make a link, so the error then
  // comes from the mode.
  bool fixedDestination;
  // Passed to the maker; false leaves the manager without a link in its normal mode.
  bool makesLinks;
};

// The session's global link tells the manager of its underlying links, key exchange, radio and
// reports: each reaches the session that connected the link, naming that link, and nothing else.
TEST_F(LinkManagerCloudPathTest, TheSessionLinksOwnEventsReachItsSession) {
  auto session = std::make_shared<CloudSessionEventsOwner>();
  HVXGlobalLinkSessionInfo info = sessionInfo("R2");
  info.alternateDelegate = session;
  manager_->connectGlobalLinkSessionInfoConnectReadyHandler(kGlobalLinksSession, info,
                                                            [](const std::optional<HVXError>&) {});
  std::shared_ptr<RecordingCloudLink> link = sessionCloudLink();
  ASSERT_TRUE(link);
  // Possible only now, since the link comes into being during the connect above.
  session->expectedLink = link;
  const hvx::ValueDictionary attributes{{"a", hvx::Value(int64_t{1})}};
  manager_->linkDidConnectUnderlyingLinkLocalAttributesRemoteAttributes(link, 2, attributes, {});
  manager_->linkDidDefaultUnderlyingLinkChangeSucceededCurrentDefaultLinkID(link, true, 2);
  manager_->linkDidRATChange(link, 9);
  manager_->linkDidCellularMTUChange(link, 1400);
  manager_->linkDidReceiveSKEData(link, hvx::Data{1, 2, 3});
  manager_->linkDidReceiveReportEvent(link, attributes);
  manager_->linkDidDisconnectUnderlyingLinkID(link, 2);
  // The first line reads link 2, one local attribute and no remote one, which shows that the two
  // dictionaries are not swapped. The disconnect comes last, as it was sent.
  EXPECT_EQ(session->events, (std::vector<std::string>{"connected 2 1 0", "default 1 2", "rat 9", "mtu 1400", "ske 3",
                                                       "report 1", "disconnected 2"}));
}

// The two rows fail for different reasons but must look alike to the caller: one posted error, on
// the main queue, and no link left on file. The caller may count on its handler not running inside
// its own call.
TEST_F(LinkManagerCloudPathTest, ConnectWithoutLinkAnswersGlobalLink8006OnMain) {
  const CloudConnectFailureCase cases[] = {
      {"no global link can be made", false, false},
      {"fixed-destination mode", true, true},
  };
  for (const CloudConnectFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    hvx::links::HVXLinkManagerSettings settings;
    if (c.fixedDestination) {
      settings.fixedInterface = "lo";
      settings.fixedInterfaceDestination = "127.0.0.1";
      settings.withBluetoothClassic = false;
    }
    maker_->makesLinks = c.makesLinks;
    // A new manager for each row, because the mode is part of the settings it is made with.
    manager_ = makeManager(settings);
    std::vector<HVXError> errors;
    manager_->connectGlobalLinkSessionInfoConnectReadyHandler(
        kGlobalLinksSession, sessionInfo("R3"), [&](const std::optional<HVXError>& error) {
          EXPECT_TRUE(platform::Queue::isMainThread());
          if (error) errors.push_back(*error);
        });
    EXPECT_TRUE(errors.empty());  // posted, not called on the caller's thread
    engine_.runReady();
    // Stops the test here if the number is wrong, since the lines below read the first error.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].domain(), "GlobalLink");
    EXPECT_EQ(errors[0].code(), 8006);
    EXPECT_EQ(errors[0].localizedDescription(), "No GlobalLink is found.");
    EXPECT_FALSE(sessionCloudLink());
  }
}

// ---- stopping ----

TEST_F(LinkManagerCloudPathTest, StoppingASessionRemovesAllItsLinks) {
  manager_->connectGlobalLinkSessionInfoConnectReadyHandler(kGlobalLinksSession, sessionInfo("R4"), nullptr);
  std::shared_ptr<RecordingCloudLink> link = sessionCloudLink();
  // A link under a key that has nothing to do with global links. Its removal shows that stopping a
  // session clears the whole table of that id, not just the cloud link.
  std::shared_ptr<ScriptedLink> other = addLink(kGlobalLinksSession, "HVXLinkOtherKey", 40);
  ASSERT_EQ(monitor_->delegates, 1);

  manager_->stopGlobalLink(kGlobalLinksSession);

  EXPECT_FALSE(manager_->hasTableForDeviceID(kGlobalLinksSession));
  EXPECT_EQ(link->invalidations, 1);
  EXPECT_EQ(other->invalidations, 1);
  // The session's link was the last global one, so the cellular delegate and the network listener
  // have to go as well.
  EXPECT_EQ(monitor_->delegates, 0);
  EXPECT_FALSE(manager_->hasNetworkInterfaceListener());
}

struct CloudStopDefaultCase {
  const char* name;
  HVXLinkType currentType;
  bool wiFiStaysUp;
};

// For the default device a stop takes the cloud link alone, whereas a session loses everything.
// Wi-Fi stays up only if the current link needs it: infrastructure Wi-Fi does, while the cloud
// path just stopped does not.
TEST_F(LinkManagerCloudPathTest, StoppingTheDefaultDeviceKeepsItsOtherLinksAndWiFiOnlyOnInfraWiFi) {
  const CloudStopDefaultCase cases[] = {
      {"infrastructure Wi-Fi current", HVXLinkTypeInfraWifi, true},
      {"cloud current", HVXLinkTypeTrexaWiFi, false},
  };
  for (const CloudStopDefaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    manager_ = makeManager({});
    manager_->startGlobalLinkForDefaultPairedDevice();
    std::shared_ptr<RecordingCloudLink> cloud = defaultCloudLink();
    std::shared_ptr<ScriptedLink> local = addLink(kLinkManagerDefaultKey, kHVXLinkLocalUDPKey, 28);
    ASSERT_TRUE(manager_->isWiFiBroughtUp());
    // Set after the UDP link is added, because adding a connected link makes the manager choose a
    // current link and its type, which would overwrite this value.
    manager_->setCurrentDefaultDeviceLinkTypeForTesting(c.currentType);

    manager_->stopGlobalLink(kLinkManagerDefaultKey);

    EXPECT_FALSE(defaultCloudLink());
    EXPECT_EQ(cloud->invalidations, 1);
    EXPECT_EQ(manager_->linkForDeviceIDLinkKey(kLinkManagerDefaultKey, kHVXLinkLocalUDPKey), local);
    EXPECT_EQ(local->invalidations, 0);
    EXPECT_FALSE(manager_->isGlobalLinkBroughtUp());
    EXPECT_FALSE(manager_->shouldStartAllocation());
    EXPECT_EQ(manager_->isWiFiBroughtUp(), c.wiFiStaysUp);
  }
}

// This call asks the link to disconnect and leaves it on file, which is why it can still be read
// here. stopGlobalLink() in the test above removes and invalidates it at once.
TEST_F(LinkManagerCloudPathTest, StopForTheDefaultDeviceDisconnectsWithoutHandler) {
  manager_->startGlobalLinkForDefaultPairedDevice();
  manager_->stopGlobalLinkForDefaultPairedDevice();
  EXPECT_EQ(defaultCloudLink()->calls.back(), "disconnect");
}

// ---- the session pass-throughs ----

struct CloudPassThroughCase {
  const char* name;
  // Takes the session id as an argument so that the same operation can be run once with the known
  // session and once with an unknown one.
  std::function<void(hvx::links::HVXLinkManager&, const std::string&)> call;
  const char* forwarded;
};

TEST_F(LinkManagerCloudPathTest, SessionOperationsReachOnlyTheSessionLink) {
  const CloudPassThroughCase cases[] = {
      {"disconnect", [](auto& m, auto& id) { m.disconnectGlobalLinkCompletionHandler(id, [](auto&) {}); },
       "disconnect handler"},
      {"accepted relay session", [](auto& m, auto& id) { m.setAcceptedRelaySessionRelaySessionIDOptions(id, "RS", {}); },
       "accepted RS"},
      {"default underlying link", [](auto& m, auto& id) { m.setDefaultUnderlyingLinkLinkID(id, -3); }, "default -3"},
      {"packet filter",
       [](auto& m, auto& id) { m.setPacketNotificationFilterLinkIDUniqueTagIsEnabled(id, 2, 4000000000u, true); },
       "filter 2 4000000000 1"},
      {"drop", [](auto& m, auto& id) { m.dropIPPacketsLinkIDPayloadArray(id, 1, {{}, {}}); }, "drop 1 2"},
      {"quality", [](auto& m, auto& id) { m.updateProtocolQualityOfServiceLinkIDIsGood(id, 5, false); }, "qos 5 0"},
      {"keep-alive", [](auto& m, auto& id) { m.stopKeepAliveLinkIDs(id, {1, 2, 3}); }, "keepalive 3"},
      {"key exchange", [](auto& m, auto& id) { m.sendSKEDataSkeDataCompletionHandler(id, hvx::Data(7, 0), {}); },
       "ske 7"},
  };
  manager_->connectGlobalLinkSessionInfoConnectReadyHandler(kGlobalLinksSession, sessionInfo("R5"), nullptr);
  std::shared_ptr<RecordingCloudLink> link = sessionCloudLink();
  ASSERT_TRUE(link);
  for (const CloudPassThroughCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the start and connect lines, and later the line of the row before, so the comparison
    // sees this row's call alone.
    link->calls.clear();
    c.call(*manager_, kGlobalLinksSession);
    EXPECT_EQ(link->calls, std::vector<std::string>{c.forwarded});
    // A session without a link: nothing happens and nothing breaks.
    c.call(*manager_, "SESSION-UNKNOWN");
    // Still the one line from the known session: the unknown id neither reached this link nor left
    // an empty table behind.
    EXPECT_EQ(link->calls.size(), 1u);
    EXPECT_FALSE(manager_->hasTableForDeviceID("SESSION-UNKNOWN"));
  }
}

TEST_F(LinkManagerCloudPathTest, SignalStrengthIsFilledByTheLinkAndLeftWithoutOne) {
  // The ones are marks to tell "untouched" from "written". Without a link the manager leaves the
  // outputs as they were, so a caller has to give them a sensible value beforehand.
  int32_t raw = 1, strength = 1, grade = 1;
  manager_->currentCellularSignalStrengthSignalRawSignalStrengthSignalGrade(kGlobalLinksSession, &raw, &strength,
                                                                            &grade);
  EXPECT_EQ(std::vector<int32_t>({raw, strength, grade}), std::vector<int32_t>({1, 1, 1}));
  manager_->connectGlobalLinkSessionInfoConnectReadyHandler(kGlobalLinksSession, sessionInfo("R6"), nullptr);
  manager_->currentCellularSignalStrengthSignalRawSignalStrengthSignalGrade(kGlobalLinksSession, &raw, &strength,
                                                                            &grade);
  EXPECT_EQ(std::vector<int32_t>({raw, strength, grade}), std::vector<int32_t>({-90, 3, 2}));
}

TEST_F(LinkManagerCloudPathTest, KeyExchangeWithoutLinkAnswers8006AtOnceAndWithLinkNever) {
  std::vector<HVXError> errors;
  // Counted apart from the errors, so a call that reports success would be noticed too.
  int calls = 0;
  auto handler = [&](const std::optional<HVXError>& error) {
    ++calls;
    if (error) errors.push_back(*error);
  };
  // This error comes within the call and under the domain "LinkManager", whereas a connect without
  // a link posts its error under "GlobalLink". The code 8006 alone does not tell the two apart.
  manager_->sendSKEDataSkeDataCompletionHandler(kGlobalLinksSession, hvx::Data(4, 1), handler);
  ASSERT_EQ(errors.size(), 1u);  // synchronously, on the caller's thread
  EXPECT_EQ(errors[0].domain(), "LinkManager");
  EXPECT_EQ(errors[0].code(), 8006);
  EXPECT_EQ(errors[0].localizedDescription(), "there is no link for sendSKEData");

  manager_->connectGlobalLinkSessionInfoConnectReadyHandler(kGlobalLinksSession, sessionInfo("R7"), nullptr);
  manager_->sendSKEDataSkeDataCompletionHandler(kGlobalLinksSession, hvx::Data(4, 1), handler);
  engine_.runReady();
  // Still the one call from before: with a link the data is passed on and the handler is not
  // called, even after the queue has run. A caller must not wait for it as a sign of success.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sessionCloudLink()->calls.back(), "ske 4");
}

// ---- the UDP global link ----

TEST_F(LinkManagerCloudPathTest, MissingUDPGlobalLinkIsAnsweredOnMain) {
  std::vector<std::string> answers;
  // Puts name, domain, code and text into one line, so a single comparison covers both answers and
  // their order. It writes to a local list, so the queue must run before the test ends.
  auto note = [&](const char* what, const std::optional<HVXError>& error) {
    EXPECT_TRUE(platform::Queue::isMainThread());
    answers.push_back(std::string(what) + " " + (error ? error->domain() + " " + std::to_string(error->code()) +
                                                             " " + error->localizedDescription().value_or("")
                                                       : std::string("ok")));
  };
  manager_->createConnectionDataForDeviceLocalPartyIDDataReadyHandler(
      kGlobalLinksDevice, "local", [&](const std::optional<hvx::Data>& data, const std::optional<HVXError>& error) {
        EXPECT_FALSE(data);
        note("create", error);
      });
  manager_->processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
      kGlobalLinksDevice, hvx::Data{1}, [&](const std::optional<HVXError>& error) { note("process", error); });
  // This operation has no handler, so without a link it stays silent: two answers are expected for
  // three calls.
  manager_->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(kGlobalLinksDevice, true, "remote", true);
  EXPECT_TRUE(answers.empty());
  engine_.runReady();
  EXPECT_EQ(answers, (std::vector<std::string>{"create UDPGlobalLink 8006 No UDPGlobalLink is found",
                                               "process UDPGlobalLink 8006 No UDPGlobalLink is found"}));
  EXPECT_FALSE(manager_->hasTableForDeviceID(kGlobalLinksDevice));
}

TEST_F(LinkManagerCloudPathTest, UDPGlobalLinkOperationsAreForwarded) {
  // The link has to be started first. It is filed under its own key, apart from the relay global
  // link.
  manager_->startUDPGlobalLinkForDevice(kGlobalLinksDevice);
  auto link = std::dynamic_pointer_cast<RecordingDirectLink>(
      manager_->linkForDeviceIDLinkKey(kGlobalLinksDevice, kHVXLinkGlobalUDPKey));
  ASSERT_TRUE(link);
  int answers = 0;
  manager_->createConnectionDataForDeviceLocalPartyIDDataReadyHandler(
      kGlobalLinksDevice, "local", [&](const std::optional<hvx::Data>& data, const std::optional<HVXError>& error) {
        EXPECT_TRUE(data && !error);
        ++answers;
      });
  manager_->processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
      kGlobalLinksDevice, hvx::Data{1, 2, 3}, [&](const std::optional<HVXError>& error) {
        EXPECT_FALSE(error);
        ++answers;
      });
  manager_->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(kGlobalLinksDevice, false, "remote", true);
  // The queue has not run: the link answers at once and the manager passes the caller's handler
  // straight through.
  EXPECT_EQ(answers, 2);
  EXPECT_EQ(link->calls,
            (std::vector<std::string>{"create local", "process 3", "startConnection " + kGlobalLinksDevice +
                                                                      " 0 remote 1"}));
}

// ---- the phone call ----

struct CloudPhoneCallCase {
  const char* name;
  // The device whose call ends. The call itself is always begun on the default device.
  std::string endedOn;
  bool bringDownDeferred;
  bool wiFiUpAfter;
};

TEST_F(LinkManagerCloudPathTest, EndOfACallPerformsOnlyADeferredBringDownOfTheDefaultDevice) {
  const CloudPhoneCallCase cases[] = {
      {"deferred bring-down", kLinkManagerDefaultKey, true, false},
      {"nothing deferred", kLinkManagerDefaultKey, false, true},
      {"another device's call", kLinkManagerPeerA, true, true},
  };
  for (const CloudPhoneCallCase& c : cases) {
    SCOPED_TRACE(c.name);
    manager_ = makeManager({});
    manager_->_bringUpWiFi(true);
    manager_->setIsOnPhoneCallForDeviceID(true, kLinkManagerDefaultKey);
    ASSERT_TRUE(manager_->isDefaultDeviceOnPhoneCall());
    // Asked for during the call, so it is only noted. The two checks below make sure of that
    // before the call ends; otherwise the row would prove nothing.
    if (c.bringDownDeferred) manager_->_bringUpWiFi(false);
    ASSERT_TRUE(manager_->isWiFiBroughtUp());
    ASSERT_EQ(manager_->shouldBringWiFiDown(), c.bringDownDeferred);

    // Row one: the default device's call ends with a bring-down noted, so Wi-Fi goes down. Row
    // two: nothing was noted and Wi-Fi stays. Row three: the peer's call ends, so the default
    // device still counts as on the phone, and Wi-Fi stays up despite the note.
    manager_->setIsOnPhoneCallForDeviceID(false, c.endedOn);

    EXPECT_EQ(manager_->isWiFiBroughtUp(), c.wiFiUpAfter);
    EXPECT_EQ(manager_->isDefaultDeviceOnPhoneCall(), c.endedOn != kLinkManagerDefaultKey);
  }
}

}  // namespace
