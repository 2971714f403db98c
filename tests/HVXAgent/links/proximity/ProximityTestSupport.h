/*
 * Requests flow from the manager into the scripted client, which only writes them to the shared
 * log; nothing is answered by itself. Callbacks flow back when a test plays them through play(),
 * which calls the delegate the manager gave to makeVelith. Observers and owner write to the same
 * log, so a test can check the order of a request and the reactions to it in one list. The manager
 * makes its client in queued work, so the engine has to run before velith() can be used. Daemon
 * events are recorded separately and joined on only by logWithClientEvents.
 */
#pragma once

// What the proximity link manager's tests script it with: a radio whose proximity client records
// every request and lets the test play the radio's callbacks, recording observers, link owner and
// delivery controller, all writing into one ordered log, and a fixture that puts a manager
// over them on the test engine with the radio powered on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/proximity/HVXRZLinkManager.h"
#include "platform/foundation/QLSimpleMetrics.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/radio/services/RadioServices.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/HVXAgent/links/fakes/RecordingLinkDelivery.h"

namespace hvx::test::proximity {

// The three differ in their last two characters, which is the part that peerList prints.
inline const std::string kProximityPeerA = "0A0B0C0D-0000-4000-8000-0000000000A1";
inline const std::string kProximityPeerB = "0A0B0C0D-0000-4000-8000-0000000000B2";
inline const std::string kProximityPeerC = "0A0B0C0D-0000-4000-8000-0000000000C3";

// The text must be a well-formed UUID, as the constants above are, because the parsed result is
// unwrapped directly.
inline platform::RadioUUID proximityUUID(const std::string& text) { return *platform::RadioUUID::fromString(text); }

using ProximityLog = std::shared_ptr<std::vector<std::string>>;

// A proximity client that records each request as "radio ..." and whose callbacks the test plays.
class ScriptedVelith final : public RZVelith {
 public:
  ScriptedVelith(std::weak_ptr<RZVelithDelegate> delegate, ProximityLog log)
      : delegate_(std::move(delegate)), log_(std::move(log)) {}

  // Plays a callback now (the test runs on the main queue).
  template <class Call>
  void play(Call call) {
    // After invalidate() a played callback does nothing, so a test can play a late radio answer
    // and check that the manager hears none of it.
    if (invalidated_) return;
    // The delegate is held weakly and locked for the length of the call: the client does not keep
    // it alive, and a callback after its end is skipped.
    if (const auto delegate = delegate_.lock()) call(*delegate, *this);
  }
  void setState(int64_t state) {
    // Stored before the callback, so a delegate that asks state() from inside it reads the new
    // value.
    state_ = state;
    play([](RZVelithDelegate& d, RZVelith& v) { d.velithDidUpdateState(v); });
  }
  bool invalidated() const { return invalidated_; }

  void invalidate() override {
    // Only callbacks stop from here on; requests made after this are still logged and would show
    // up in a test's expected lines.
    invalidated_ = true;
    note("radio invalidate");
  }
  int64_t state() const override { return state_; }
  // Nothing is connected here. The attempt stays open until the test plays its outcome, for
  // example with connectResult().
  void connectToPeer(const std::optional<platform::RadioUUID>& peer) override { note("radio connect " + name(peer)); }
  void disconnectFromPeer(const std::optional<platform::RadioUUID>& peer) override {
    note("radio disconnect " + name(peer));
  }
  void sendDataToPeer(const hvx::Data& data, const std::optional<platform::RadioUUID>& peer) override {
    // The contents go here and the peer and size go to the log, both in sending order.
    sent.push_back(data);
    note("radio send " + name(peer) + " " + std::to_string(data.size()));
  }
  void startAdvertisingOfTypeWithData(int64_t type, const hvx::Data&) override {
    note("radio advertise " + std::to_string(type));
  }
  void stopAdvertisingOfType(int64_t type) override { note("radio stopAdvertise " + std::to_string(type)); }
  // The three scan forms leave different lines, so a test can tell which one was called. The scan
  // data and the mask bytes themselves are not recorded.
  void startScanningForTypeWithDataPeers(int64_t type, const hvx::Data&,
                                         const std::optional<std::vector<platform::RadioUUID>>& peers) override {
    note("radio scan " + std::to_string(type) + " nomask" + peerList(peers));
  }
  void startScanningForTypeWithDataMaskPeers(int64_t type, const hvx::Data&, const hvx::Data&,
                                             const std::optional<std::vector<platform::RadioUUID>>& peers) override {
    note("radio scan " + std::to_string(type) + " mask" + peerList(peers));
  }
  void startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(
      int64_t type, const hvx::Data&, const std::optional<hvx::Data>& mask,
      const std::optional<std::vector<platform::RadioUUID>>& peers, bool boostedScan, bool duplicates) override {
    // A scan of type 2 with a mask for peers A and B, boosted but without duplicates, reads "radio
    // scanBoosted 2 mask peers=A1,B2, boosted".
    note("radio scanBoosted " + std::to_string(type) + (mask ? " mask" : " nomask") + peerList(peers) +
         (boostedScan ? " boosted" : "") + (duplicates ? " duplicates" : ""));
  }
  void stopScanningForType(int64_t type) override { note("radio stopScan " + std::to_string(type)); }

  std::vector<hvx::Data> sent;

 private:
  static std::string name(const std::optional<platform::RadioUUID>& peer) {
    return peer ? peer->string() : std::string("(none)");
  }
  static std::string peerList(const std::optional<std::vector<platform::RadioUUID>>& peers) {
    // No list and an empty list stay distinguishable: the first adds nothing, the second adds "
    // peers=" with nothing after it.
    if (!peers) return "";
    std::string out = " peers=";
    // UUID text is 36 characters long, so substr(34) leaves the last two. Each entry ends with a
    // comma, the final one too.
    for (const auto& peer : *peers) out += peer.string().substr(34) + ",";
    return out;
  }
  void note(std::string line) { log_->push_back(std::move(line)); }

  std::weak_ptr<RZVelithDelegate> delegate_;
  ProximityLog log_;
  // A new client is not powered on; a test or fixture has to say so through setState().
  int64_t state_ = RZVelithStateUnknown;
  bool invalidated_ = false;
};

// A radio that makes ScriptedVelith clients (the Bluetooth services report unsupported).
class ScriptedProximityRadio final : public platform::RadioServices {
 public:
  explicit ScriptedProximityRadio(ProximityLog log) : log_(std::move(log)) {}
  std::shared_ptr<RZVelith> makeVelith(std::weak_ptr<RZVelithDelegate> delegate, platform::Queue) override {
    // Clients are only ever added, so one that the manager has replaced can still be inspected,
    // and the newest is at the back. The queue argument is not used, since callbacks run wherever
    // play() is called.
    made.push_back(std::make_shared<ScriptedVelith>(std::move(delegate), log_));
    return made.back();
  }
  std::shared_ptr<platform::BluetoothCentralService> makeCentralService(
      std::weak_ptr<platform::BluetoothCentralServiceDelegate> delegate, platform::Queue queue) override {
    return platform::makeUnsupportedCentralService(std::move(delegate), std::move(queue));
  }
  std::shared_ptr<platform::BluetoothPipeService> makePipeService(
      std::weak_ptr<platform::BluetoothPipeServiceDelegate> delegate, platform::Queue queue) override {
    return platform::makeUnsupportedPipeService(std::move(delegate), std::move(queue));
  }
  std::vector<std::shared_ptr<ScriptedVelith>> made;

 private:
  ProximityLog log_;
};

// An observer logging "observer<N> ..."; it claims discovered peers while `claims` is set.
class RecordingProximityObserver final : public HVXRZLinkManagerConnectivityDelegate {
 public:
  RecordingProximityObserver(int index, ProximityLog log) : prefix_("observer" + std::to_string(index)), log_(log) {}
  void managerCbuuidDidConnectIsAlwaysConnected(HVXRZLinkManager&, const std::string& cbuuid, bool always) override {
    note("connect " + cbuuid + (always ? " always" : ""));
  }
  void managerCbuuidDidDisconnect(HVXRZLinkManager&, const std::string& cbuuid) override {
    note("disconnect " + cbuuid);
  }
  bool managerCbuuidDidDiscover(HVXRZLinkManager&, const std::string& cbuuid) override {
    note("discover " + cbuuid);
    // Both observers start with false, so a discovered peer is claimed only if a test sets
    // `claims` on one of them.
    return claims;
  }
  void managerCbuuidDidFailToConnect(HVXRZLinkManager&, const std::string& cbuuid) override {
    note("fail " + cbuuid);
  }
  bool claims = false;

 private:
  void note(const std::string& line) { log_->push_back(prefix_ + " " + line); }
  std::string prefix_;
  ProximityLog log_;
};

// The link owner: logs "owner ...", keeps each link it is given, becomes its delegate and
// starts it, as the link manager does.
class RecordingLinkOwner final : public HVXRZLinkManagerDelegate, public HVXLinkDelegate {
 public:
  explicit RecordingLinkOwner(ProximityLog log) : log_(std::move(log)) {}
  void managerDidPowerStateChange(HVXRZLinkManager&, bool powered) override {
    log_->push_back(std::string("owner power ") + (powered ? "YES" : "NO"));
  }
  void managerLinkDidConnect(HVXRZLinkManager&, const std::shared_ptr<::HVXBTLELink>& link) override {
    log_->push_back("owner link " + link->linkID());
    // The owner keeps its reference even after managerLinkDidDisconnect, so a test can still
    // examine or use a link that the manager has dropped.
    links.push_back(link);
    // `self` must be filled in before the first link arrives. Setting the delegate before start()
    // lets this owner receive what starting the link reports.
    link->setDelegate(self);
    link->start();
  }
  void managerLinkDidDisconnect(HVXRZLinkManager&, const std::shared_ptr<::HVXBTLELink>& link) override {
    log_->push_back("owner unlink " + link->linkID());
  }
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID& cbuuid) override {
    // `received` and `receivedFrom` grow together, so the same index gives a packet and its
    // sender; an absent CBUUID is stored as an empty string.
    received.emplace_back(packet->data, packet->data + packet->length);
    receivedFrom.push_back(cbuuid.value_or(""));
    return true;
  }
  void linkHasSpaceAvailableDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, bool available, const OptionalID&,
                                                 const OptionalID&) override {
    log_->push_back(std::string("owner space ") + (available ? "YES" : "NO"));
  }

  // Set by the fixture once the shared pointer exists, which is after construction. It is weak
  // because a strong reference to itself would keep the owner alive for good.
  std::weak_ptr<RecordingLinkOwner> self;
  std::vector<std::shared_ptr<::HVXBTLELink>> links;
  std::vector<hvx::Data> received;
  std::vector<std::string> receivedFrom;

 private:
  ProximityLog log_;
};

// A manager over a scripted radio with its owner, two observers, the delivery controller and a
// recording daemon installed, its radio client made and powered on; the log starts empty.
class ProximityManagerFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // The manager already exists at this point, but its queued work has not run. The daemon and
    // the delivery controller are installed before runReady() so that this work finds them.
    hvx::Instances::installForTesting<HVXDaemon>(daemon);
    hvx::Instances::installForTesting<HVXLinkDeliveryDelegate>(delivery);
    owner->self = owner;
    manager->setDelegate(owner);
    engine.runReady();
    // velith() takes the last element of `made`, so there has to be one. A failure here also keeps
    // the test body from running.
    ASSERT_EQ(radio->made.size(), 1u);
    velith()->setState(RZVelithStatePoweredOn);
    engine.runReady();
    // The observers join after the power-on, and the log and the daemon are then cleared, so tests
    // do not see lines such as "owner power YES" from this setup.
    for (const auto& observer : observers) manager->addConnectivityDelegate(observer);
    log->clear();
    daemon->clear();
  }
  void TearDown() override { hvx::Instances::resetForTesting(); }

  ScriptedVelith* velith() { return radio->made.back().get(); }
  // Plays the radio's connect result for the peer, with an error when `failed`.
  void connectResult(const std::string& peer, bool failed = false) {
    std::optional<HVXError> error;
    if (failed) error = HVXError(RZVelithErrorDomain, RZVelithErrorNoPeer, {});
    // The callback runs before this returns, which is why capturing by reference is enough. Work
    // that the manager queues in response still needs engine.runReady().
    velith()->play([&](RZVelithDelegate& d, RZVelith& v) { d.velithDidConnectToPeerError(v, proximityUUID(peer), error); });
  }
  void disconnectResult(const std::string& peer) {
    velith()->play([&](RZVelithDelegate& d, RZVelith& v) {
      d.velithDidDisconnectFromPeerError(v, proximityUUID(peer), std::nullopt);
    });
  }
  // The log with each client event appended as "client <selector> <first argument>".
  std::vector<std::string> logWithClientEvents() const {
    // Client events follow the complete log whatever the real order was, so the result does not
    // show whether an event came before or after a given log line.
    std::vector<std::string> lines = *log;
    for (const auto& event : daemon->events()) {
      std::string line = "client " + event.selector;
      // An event without an argument array, or with an empty one, gives just "client " and the
      // selector.
      if (const hvx::Value* arguments = event.message.find(hvx::kCallArgumentsKey);
          arguments && arguments->arrayValue() && !arguments->arrayValue()->empty()) {
        line += " " + arguments->arrayValue()->front().description();
      }
      lines.push_back(line);
    }
    return lines;
  }

  platform::TestEngine engine;
  std::shared_ptr<hvx::RecordingLogSink> logSink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope{logSink};
  hvx::ScopedSimpleMetricsRecorder metrics;
  // Declaration order matters here: the radio, delivery, owner and observers below copy this
  // pointer in their initializers, and the manager in turn needs the radio. Moving `log` below
  // them would hand them an unconstructed pointer.
  ProximityLog log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<ScriptedProximityRadio> radio = std::make_shared<ScriptedProximityRadio>(log);
  std::shared_ptr<hvx::testing::RecordingDaemon> daemon = std::make_shared<hvx::testing::RecordingDaemon>();
  std::shared_ptr<hvx::links::testing::RecordingLinkDelivery> delivery =
      std::make_shared<hvx::links::testing::RecordingLinkDelivery>(log);
  std::shared_ptr<RecordingLinkOwner> owner = std::make_shared<RecordingLinkOwner>(log);
  std::vector<std::shared_ptr<RecordingProximityObserver>> observers{
      std::make_shared<RecordingProximityObserver>(0, log), std::make_shared<RecordingProximityObserver>(1, log)};
  std::shared_ptr<hvx::links::HVXRZLinkManager> manager = hvx::links::HVXRZLinkManager::create(radio);
};

}  // namespace hvx::test::proximity
