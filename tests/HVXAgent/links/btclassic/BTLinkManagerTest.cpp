// The Bluetooth link manager on scripted central and pipe services and the test engine: creation
// and its preferences, endpoint and power, pipes and links, paired-device changes, link
// requirements and the reconnection back-off.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "HVXAgent/links/btclassic/HVXBTLinkManager.h"
#include "HVXAgent/links/preferences/HVXLinkPreferencesManager.h"
#include "platform/instances/Instances.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/links/btclassic/RecordingBTLinkDelegate.h"
#include "tests/HVXAgent/links/btclassic/ScriptedBluetoothServices.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::bt_link_test::ScriptedBluetoothRadio;
using hvx::bt_link_test::SocketPairPipe;
using hvx::links::HVXBTLink;
using hvx::links::HVXBTLinkManager;

// Both are well-formed UUIDs that the scripted radio knows, so a test with the second one shows
// the effect of pairing and not of an unknown peer.
constexpr const char* kBTManagerPaired = "11111111-2222-3333-4444-555555555555";
constexpr const char* kBTManagerOther = "99999999-8888-7777-6666-555555555555";

// Writes every callback into one list of texts, so a test can check which events came, in which
// order, and that no others did. The links are kept in their own list and stay alive after the
// manager drops them.
class RecordingBTManagerDelegate final : public hvx::links::HVXBTLinkManagerDelegate {
 public:
  void managerDidPowerStateChange(HVXBTLinkManager&, bool on) override {
    events.push_back(on ? "power on" : "power off");
  }
  void managerLinkDidConnect(HVXBTLinkManager&, const std::shared_ptr<HVXBTLink>& link) override {
    events.push_back("link");
    links.push_back(link);
  }
  void managerLinkDidDisconnect(HVXBTLinkManager&, const std::shared_ptr<HVXBTLink>& link) override {
    // Compares with the link reported last, so this callback needs at least one earlier connect. A
    // different link gives a different text and fails the test's comparison.
    events.push_back(link == links.back() ? "link gone" : "another link gone");
  }
  void managerDidPairedDeviceChange(HVXBTLinkManager&, bool changed) override {
    events.push_back(changed ? "paired device changed" : "paired device same");
  }
  // Hands over the events and leaves the list empty, so the next expectation sees only what
  // happened after this call. Tests also call it just to drop the events of the bring-up.
  std::vector<std::string> take() { return std::exchange(events, {}); }

  std::vector<std::string> events;
  std::vector<std::shared_ptr<HVXBTLink>> links;
};

// Drives a manager by playing the radio: tests report power, registration, pipes and failures
// through radio_, run the engine so that the manager handles them, and then read what it asked of
// the services or told the delegate. Members are public because the case lambdas use them through
// a reference.
class BTLinkManagerTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    // TearDown resets the shared instances, so the factory is installed again for each round
    // before anything asks for the preferences manager.
    hvx::links::installLinkPreferencesManagerFactory();
    radio_ = std::make_shared<ScriptedBluetoothRadio>();
    radio_->known = {kBTManagerPaired, kBTManagerOther};
    delegate_ = std::make_shared<RecordingBTManagerDelegate>();
    // The temporary root lives as long as the fixture, and tests call SetUp several times within
    // it. Without these removals a manager would find the identifier stored by the previous case,
    // or its channel choice.
    QLRemoveDomainValueForKey(platform::kDaemonPreferencesDomain, HVXBTLinkManager::kPipePeripheralUUIDKey);
    QLRemoveDomainValueForKey(platform::kDaemonPreferencesDomain, HVXBTLinkManager::kUseCordrelChannelKey);
    QLRemoveDomainValueForKey(platform::kDaemonPreferencesDomain, HVXBTLinkManager::kUsePlovaneChannelKey);
  }
  void TearDown() override {
    // The manager goes first, while the engine and the shared instances still exist; the run then
    // finishes work it had queued, and only after that are the instances reset.
    manager_.reset();
    engine_.runReady();
    hvx::Instances::resetForTesting();
  }

  // Creates the manager without starting it. A test that sets preferences has to do so before this
  // call.
  void make(std::optional<std::string> paired = std::string(kBTManagerPaired)) {
    manager_ = HVXBTLinkManager::initWithDelegatePairedDevice(delegate_, std::move(paired), radio_);
    ASSERT_TRUE(manager_);
  }
  // Started, powered on, endpoint registered: the connection is requested.
  void bringUp(std::optional<std::string> paired = std::string(kBTManagerPaired)) {
    make(std::move(paired));
    manager_->start();
    // The engine runs between the steps because each one builds on the last: power-on leads to the
    // registration, and only the registration's confirmation leads to the connection request. The
    // central and the pipe service each report their own power state.
    engine_.runReady();
    radio_->central().reportState(platform::kBluetoothStatePoweredOn);
    radio_->pipeService().reportState(platform::kBluetoothStatePoweredOn);
    engine_.runReady();
    radio_->pipeService().reportRegistered();
    engine_.runReady();
  }
  // The default name is the endpoint the manager registers. pipes_ holds on to every pipe, so the
  // peer's end stays open until the fixture goes, even when the manager ignores or drops the pipe.
  std::shared_ptr<SocketPairPipe> pipeFrom(const std::string& peer, const std::string& name = "com.vexlo.hvx") {
    std::shared_ptr<SocketPairPipe> pipe = SocketPairPipe::make(name, peer);
    pipes_.push_back(pipe);
    return pipe;
  }
  void connectPipe(const std::shared_ptr<SocketPairPipe>& pipe) {
    radio_->pipeService().reportPipe(pipe);
    engine_.runReady();
  }
  // Stores the preferences under the service name only; nothing reaches the radio until
  // setLinkPreferences names that service. A null intent leaves the key out altogether, and no
  // output rate is set at all.
  void setServicePreferences(const std::string& service, int64_t packets, const char* intent) {
    hvx::ValueDictionary preferences;
    preferences.set(HVXLinkPreferenceOptionPacketsPerSecondKey, hvx::Value(packets));
    preferences.set(HVXLinkPreferenceOptionInputBytesPerSecondKey, hvx::Value(int64_t{1000}));
    if (intent) preferences.set(HVXLinkPreferenceOptionIntent, hvx::Value(intent));
    HVXLinkPreferencesManager::sharedInstance()->updateServiceWithPreferences(service, preferences);
  }
  // Collects the requests of every central made so far, because a restart makes a new one and its
  // count alone would begin again at zero.
  std::vector<double> connectTimes() const {
    std::vector<double> all;
    for (const auto& central : radio_->centrals)
      all.insert(all.end(), central->connectTimes.begin(), central->connectTimes.end());
    return all;
  }

  // Declared first and so destroyed last, after the manager, the radio and the pipes that work on
  // it.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-bt-manager"};
  std::shared_ptr<ScriptedBluetoothRadio> radio_;
  std::shared_ptr<RecordingBTManagerDelegate> delegate_;
  std::shared_ptr<HVXBTLinkManager> manager_;
  std::vector<std::shared_ptr<SocketPairPipe>> pipes_;
};

}  // namespace

TEST_F(BTLinkManagerTest, ANoIdentifierMeansNoManagerAndAGivenOneIsStored) {
  // SetUp removed the stored identifier, so there is nothing to fall back on here. The same call
  // succeeds below once make has stored one.
  EXPECT_FALSE(HVXBTLinkManager::initWithDelegatePairedDevice(delegate_, std::nullopt, radio_));
  make();
  EXPECT_EQ(QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, HVXBTLinkManager::kPipePeripheralUUIDKey),
            std::optional<hvx::Value>(hvx::Value(kBTManagerPaired)));
  // A later manager made without one takes the stored identifier.
  std::shared_ptr<HVXBTLinkManager> again =
      HVXBTLinkManager::initWithDelegatePairedDevice(delegate_, std::nullopt, radio_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pairedDevice(), std::optional<std::string>(kBTManagerPaired));
}

TEST_F(BTLinkManagerTest, TheChannelPreferencesChooseTheEndpointsTransport) {
  using Transport = platform::BluetoothPipeTransport;
  struct Case {
    const char* name;
    std::optional<bool> cordrel, plovane;
    Transport transport;
  };
  // cordrel set to true gives the kernel channel even against plovane false, and cordrel set to
  // false gives the stream. With cordrel absent, plovane false alone moves to the stream; true or
  // absent keeps the kernel channel.
  const Case cases[] = {
      {"neither: the kernel channel", std::nullopt, std::nullopt, Transport::kernelChannel},
      {"the other channel NO alone: the stream", std::nullopt, false, Transport::stream},
      {"the other channel YES alone: the kernel channel", std::nullopt, true, Transport::kernelChannel},
      {"the kernel channel YES wins over the other NO", true, false, Transport::kernelChannel},
      {"the kernel channel NO", false, std::nullopt, Transport::stream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Tests whether the row has a value, not whether it is true: a stored NO and an absent key are
    // different cases, so an absent one must not be written as false.
    if (c.cordrel)
      QLSetDomainBoolForKey(platform::kDaemonPreferencesDomain, HVXBTLinkManager::kUseCordrelChannelKey, *c.cordrel);
    if (c.plovane)
      QLSetDomainBoolForKey(platform::kDaemonPreferencesDomain, HVXBTLinkManager::kUsePlovaneChannelKey, *c.plovane);
    bringUp();
    ASSERT_EQ(radio_->pipeService().registrations.size(), 1u);
    EXPECT_EQ(radio_->pipeService().registrations[0].endpoint, "com.vexlo.hvx");
    // The transport is optional because registering again after a loss carries none; the first
    // registration must name one.
    EXPECT_EQ(radio_->pipeService().registrations[0].transport, std::optional<Transport>(c.transport));
    // Links work over the stream either way: this host's pipes have no kernel channel.
    connectPipe(pipeFrom(kBTManagerPaired));
    EXPECT_EQ(delegate_->links.size(), 1u);
  }
}

TEST_F(BTLinkManagerTest, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(BTLinkManagerTest&)> run;
  };
  const Case cases[] = {
      {"bring-up: registration on power-on, then one connection request to the paired device",
       [](BTLinkManagerTest& t) {
         t.bringUp();
         EXPECT_EQ(t.delegate_->take(), std::vector<std::string>{"power on"});
         EXPECT_EQ(t.radio_->central().connects, std::vector<std::string>{kBTManagerPaired});
         // The first request is still open, so this one must not reach the central a second time.
         t.manager_->connect();  // already requested
         t.engine_.runReady();
         EXPECT_EQ(t.radio_->central().connects.size(), 1u);
       }},
      {"a pipe of the paired device becomes a link; others, and pipes of another name, are ignored",
       [](BTLinkManagerTest& t) {
         t.bringUp();
         t.delegate_->take();
         // The first pipe has the right peer but the wrong name, the second the right name but the
         // wrong peer. Both have to match before a link is made.
         t.connectPipe(t.pipeFrom(kBTManagerPaired, "com.vexlo.other"));
         t.connectPipe(t.pipeFrom(kBTManagerOther));
         EXPECT_TRUE(t.delegate_->take().empty());
         const auto pipe = t.pipeFrom(kBTManagerPaired);
         t.connectPipe(pipe);
         EXPECT_EQ(t.delegate_->take(), std::vector<std::string>{"link"});
         // The link carries the default paired-device identifier and not the peer's UUID.
         EXPECT_EQ(t.delegate_->links.back()->cbuuid(),
                   std::optional<std::string>(std::string(kHVXDefaultPairedDeviceID)));
         // removeLink does not touch a link without a link identifier.
         t.manager_->removeLink(t.delegate_->links.back());
         t.engine_.runReady();
         EXPECT_EQ(t.manager_->linkCountForTesting(), 1u);
         t.radio_->pipeService().reportPipeGone(pipe);
         t.engine_.runReady();
         EXPECT_EQ(t.delegate_->take(), std::vector<std::string>{"link gone"});
         EXPECT_EQ(t.manager_->linkCountForTesting(), 0u);
       }},
      {"PoweredOff removes the links silently; PoweredOn after registration does not register again",
       [](BTLinkManagerTest& t) {
         t.bringUp();
         t.connectPipe(t.pipeFrom(kBTManagerPaired));
         t.delegate_->take();
         // The list below holds "power off" alone: the links are gone, yet no disconnect is
         // reported for them, unlike when a single pipe goes away.
         t.radio_->pipeService().reportState(platform::kBluetoothStatePoweredOff);
         t.engine_.runReady();
         EXPECT_EQ(t.delegate_->take(), std::vector<std::string>{"power off"});
         EXPECT_EQ(t.manager_->linkCountForTesting(), 0u);
         EXPECT_FALSE(t.manager_->isPoweredOn());
         t.radio_->pipeService().reportState(platform::kBluetoothStatePoweredOn);
         t.engine_.runReady();
         EXPECT_EQ(t.delegate_->take(), std::vector<std::string>{"power on"});
         // Still the one registration from the bring-up, since a plain power cycle keeps it.
         EXPECT_EQ(t.radio_->pipeService().registrations.size(), 1u);
         // Unauthorized forgets the registration: the next power-on registers.
         t.radio_->pipeService().reportState(platform::kBluetoothStateUnauthorized);
         t.engine_.runReady();
         t.radio_->pipeService().reportState(platform::kBluetoothStatePoweredOn);
         t.engine_.runReady();
         EXPECT_EQ(t.radio_->pipeService().registrations.size(), 2u);
       }},
      {"an unregistered endpoint is registered again without a transport",
       [](BTLinkManagerTest& t) {
         t.bringUp();
         // Only the second report names the manager's own endpoint. If the first one counted too,
         // there would be three registrations instead of two.
         t.radio_->pipeService().reportUnregistered("com.vexlo.other");
         t.radio_->pipeService().reportUnregistered();
         t.engine_.runReady();
         ASSERT_EQ(t.radio_->pipeService().registrations.size(), 2u);
         EXPECT_EQ(t.radio_->pipeService().registrations[1].transport, std::nullopt);
       }},
      {"during local setup pipes wait; the second one's identifier makes its link without a reset",
       [](BTLinkManagerTest& t) {
         // The local setup value stands in place of a real identifier, so the manager cannot tell
         // yet which peer is the right one and holds every pipe back.
         t.bringUp(std::string(HVXBTLinkManager::kLocalSetupStarted));
         t.delegate_->take();
         t.connectPipe(t.pipeFrom(kBTManagerOther));
         t.connectPipe(t.pipeFrom(kBTManagerPaired));
         EXPECT_EQ(t.manager_->pendingPipeCountForTesting(), 2u);
         EXPECT_TRUE(t.delegate_->take().empty());
         t.manager_->updatePairedDevice(std::string(kBTManagerPaired));
         t.engine_.runReady();
         EXPECT_EQ(t.delegate_->take(), std::vector<std::string>{"link"});
         // The pipe of the chosen peer has become the link and the other one is dropped, so
         // nothing is left waiting for a later identifier.
         EXPECT_EQ(t.manager_->pendingPipeCountForTesting(), 0u);
         EXPECT_EQ(t.radio_->centrals.size(), 1u);  // no restart
         EXPECT_EQ(t.manager_->pairedDevice(), std::optional<std::string>(kBTManagerPaired));
       }},
      {"a new identifier without a pending pipe, coming from a real one, resets and restarts",
       [](BTLinkManagerTest& t) {
         t.bringUp();
         t.connectPipe(t.pipeFrom(kBTManagerPaired));
         t.delegate_->take();
         t.manager_->updatePairedDevice(std::string(kBTManagerOther));
         t.engine_.runReady();
         // The old link goes without a "link gone" event; the delegate is told only of the changed
         // device.
         EXPECT_EQ(t.delegate_->take(), std::vector<std::string>{"paired device changed"});
         // front() is the central from before the restart: the old request is cancelled there and
         // the central invalidated, while radio_->central() below is its replacement.
         EXPECT_EQ(t.radio_->centrals.front()->cancels, std::vector<std::string>{kBTManagerPaired});
         EXPECT_EQ(t.radio_->centrals.size(), 2u);
         EXPECT_TRUE(t.radio_->centrals.front()->invalidated);
         EXPECT_EQ(t.radio_->pipes.front()->unregistrations, std::vector<std::string>{"com.vexlo.hvx"});
         // The reset removed the stored identifier; the new one stays in memory and is used.
         EXPECT_EQ(QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, HVXBTLinkManager::kPipePeripheralUUIDKey),
                   std::nullopt);
         // The new services know nothing of the earlier power-on, so power and registration have
         // to be reported again before the new device is asked for.
         t.radio_->central().reportState(platform::kBluetoothStatePoweredOn);
         t.radio_->pipeService().reportState(platform::kBluetoothStatePoweredOn);
         t.engine_.runReady();
         EXPECT_EQ(t.radio_->pipeService().registrations.size(), 1u);
         t.radio_->pipeService().reportRegistered();
         t.engine_.runReady();
         EXPECT_EQ(t.radio_->central().connects, std::vector<std::string>{kBTManagerOther});
       }},
      {"a new identifier coming from local setup does not reset; it is connected at once",
       [](BTLinkManagerTest& t) {
         t.bringUp(std::string(HVXBTLinkManager::kLocalSetupStarted));
         t.delegate_->take();
         t.manager_->updatePairedDevice(std::string(kBTManagerOther));
         // Unlike a change between two real identifiers, this needs no new power or registration
         // report: both still hold from the bring-up, and one engine run is enough for the
         // request.
         t.engine_.runReady();
         EXPECT_TRUE(t.delegate_->take().empty());
         EXPECT_EQ(t.radio_->centrals.size(), 1u);
         // Powered on and registered while the setup had no device: the new one is asked for now.
         EXPECT_EQ(t.radio_->central().connects, std::vector<std::string>{kBTManagerOther});
         EXPECT_EQ(QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, HVXBTLinkManager::kPipePeripheralUUIDKey),
                   std::optional<hvx::Value>(hvx::Value(kBTManagerOther)));
       }},
      {"stop and start register and connect anew",
       [](BTLinkManagerTest& t) {
         t.bringUp();
         t.manager_->stop();
         t.manager_->start();
         t.engine_.runReady();
         t.radio_->central().reportState(platform::kBluetoothStatePoweredOn);
         t.radio_->pipeService().reportState(platform::kBluetoothStatePoweredOn);
         t.engine_.runReady();
         // This counts registrations with the service made by the new start, so the one from the
         // bring-up is not included; the same holds for the connection request below.
         EXPECT_EQ(t.radio_->pipeService().registrations.size(), 1u);
         t.radio_->pipeService().reportRegistered();
         t.engine_.runReady();
         EXPECT_EQ(t.radio_->central().connects.size(), 1u);
       }},
      {"the link requirements: forceBTClassic lifts the packet rate to 200",
       [](BTLinkManagerTest& t) {
         struct Row {
           int64_t packets;
           const char* intent;
           uint32_t expected;
         };
         // The intent acts as a lower bound, max(packets, 200): 150 becomes 200, but 250 stays
         // 250. Without that exact intent the stored 150 goes through unchanged.
         const Row rows[] = {{150, "forceBTClassic", 200},
                             {250, "forceBTClassic", 250},
                             {150, nullptr, 150},
                             {150, "somethingElse", 150}};
         t.bringUp();
         for (const Row& row : rows) {
           // The preferences must be stored before setLinkPreferences, which only passes on the
           // service's name.
           t.setServicePreferences("com.vexlo.svc", row.packets, row.intent);
           t.manager_->setLinkPreferences(std::string("com.vexlo.svc"));
           t.engine_.runReady();
           const auto& sent = t.radio_->pipeService().requirements;
           ASSERT_FALSE(sent.empty());
           // No pipe has connected yet, so the requirements are sent for the paired device as soon
           // as they are set.
           EXPECT_EQ(sent.back().peer, kBTManagerPaired);
           EXPECT_EQ(sent.back().packets, row.expected) << row.packets << " " << (row.intent ? row.intent : "-");
           EXPECT_EQ(sent.back().input, 1000u);
           // The service gave no output rate, and that is sent as 0.
           EXPECT_EQ(sent.back().output, 0u);
         }
         // A connected pipe also sends them.
         const size_t before = t.radio_->pipeService().requirements.size();
         // The service's preferences are still in force, so connecting the pipe sends exactly one
         // more set without another call.
         t.connectPipe(t.pipeFrom(kBTManagerPaired));
         EXPECT_EQ(t.radio_->pipeService().requirements.size(), before + 1);
       }},
      {"obliterating forgets the request, the links, the pending pipes and the stored identifier",
       [](BTLinkManagerTest& t) {
         t.bringUp();
         t.connectPipe(t.pipeFrom(kBTManagerPaired));
         t.manager_->obliterateConnectionInfo();
         t.engine_.runReady();
         EXPECT_EQ(t.manager_->linkCountForTesting(), 0u);
         EXPECT_FALSE(t.manager_->isPipeConnectingOrConnectedForTesting());
         EXPECT_EQ(t.radio_->central().cancels, std::vector<std::string>{kBTManagerPaired});
         EXPECT_EQ(QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, HVXBTLinkManager::kPipePeripheralUUIDKey),
                   std::nullopt);
         // Only the stored copy is removed. The identifier in memory stays, so this manager still
         // answers with its paired device.
         EXPECT_EQ(t.manager_->pairedDevice(), std::optional<std::string>(kBTManagerPaired));
       }},
      {"an identifier that is not a UUID never connects",
       [](BTLinkManagerTest& t) {
         // Power-on and registration go through as usual, so the missing request is due to the
         // identifier alone.
         t.bringUp(std::string("not-a-uuid"));
         EXPECT_TRUE(t.radio_->central().connects.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the manager, radio and delegate that the framework's own SetUp or the previous case
    // left. Some cases store a new identifier, which SetUp also clears.
    TearDown();
    SetUp();
    c.run(*this);
  }
}

TEST_F(BTLinkManagerTest, FailedAndLostConnectionsBackOffFromAtOnceToSixtySecondsUntilAPipeComes) {
  bringUp();
  ASSERT_EQ(connectTimes().size(), 1u);
  const double start = platform::Clock::monotonicNow();
  // Each failure is answered after the delay: 0, 1, 2, 4, ... 32, 60, 60.
  const double expectedDelays[] = {0, 1, 2, 4, 8, 16, 32, 60, 60};
  double at = start;
  for (size_t i = 0; i < std::size(expectedDelays); ++i) {
    const double delay = expectedDelays[i];
    SCOPED_TRACE(i);
    // The bring-up made request 1, so before the retry for failure i there are i + 1 requests and
    // after it i + 2. With i = 3, the delay is 4 s and the count goes from 4 to 5.
    radio_->central().reportFailed(kBTManagerPaired);
    engine_.runReady();
    // A delay of 0 has to be answered by the engine run alone, without the clock moving. For the
    // others, stopping 1 ms short shows that the retry does not come early.
    if (delay > 0) {
      engine_.advance(delay - 0.001);
      EXPECT_EQ(connectTimes().size(), i + 1) << "too early";
      engine_.advance(0.001);
    }
    // Each delay counts from its own failure, so the expected times add up from start: 0, 1, 3, 7,
    // 15 and so on. The small tolerance allows for rounding in the two-step clock moves.
    at += delay;
    ASSERT_EQ(connectTimes().size(), i + 2);
    EXPECT_NEAR(connectTimes().back(), at, 1e-6);
  }
  // A pipe came: the next loss is answered at once again, then after 1 s.
  connectPipe(pipeFrom(kBTManagerPaired));
  const size_t before = connectTimes().size();
  // A lost connection goes through the same back-off as a failed one. Had the pipe not reset it,
  // this retry would wait 60 s.
  radio_->central().reportDisconnected(kBTManagerPaired);
  engine_.runReady();
  EXPECT_EQ(connectTimes().size(), before + 1);
  // The second loss since the pipe waits 1 s, so nothing may be added until the clock moves.
  radio_->central().reportDisconnected(kBTManagerPaired);
  engine_.runReady();
  EXPECT_EQ(connectTimes().size(), before + 1);
  engine_.advance(1);
  EXPECT_EQ(connectTimes().size(), before + 2);
  // A stop drops a waiting retry.
  radio_->central().reportFailed(kBTManagerPaired);
  engine_.runReady();
  manager_->stop();
  // The failure above was due for a retry after 2 s. Waiting 120 s, twice the longest delay, would
  // bring out one that had survived the stop.
  engine_.advance(120);
  EXPECT_EQ(connectTimes().size(), before + 2);
}
