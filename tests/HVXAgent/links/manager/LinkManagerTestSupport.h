/*
 * Stands in for everything around the link manager, so that a test acts on one side and reads the
 * effect on another. A test files a link and reports its connect through the fixture, the manager
 * answers through the owner, and sends end in the scripted link's record. The recorders keep plain
 * public vectors, which tests read and clear directly. The neighbours have to be installed before
 * a manager is made and must outlive it, and SetUp and TearDown keep to that order.
 */
#pragma once

// Scripted links and recording neighbours for the link manager's tests: links whose state,
// overhead and send results the test sets and that handle buffers as real links do, a recording
// tunnel-side delegate, proximity manager and delivery controller, and a fixture that puts a
// manager over them on the test engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "HVXAgent/links/api/HVXGlobalLink.h"
#include "HVXAgent/links/api/HVXLink.h"
#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/inert/InertRZLinkManager.h"
#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "HVXAgent/links/manager/UTLWiFiManager.h"
#include "platform/weaklink/WeakLinkRegistry.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/metrics/fake/RecordingRQMExchange.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "tests/HVXAgent/links/fakes/RecordingLinkDelivery.h"

namespace hvx::test::linkmanager {

// Held as std::string because the manager's calls take peer IDs as strings or optional strings.
inline const std::string kLinkManagerDefaultKey(kHVXDefaultPairedDeviceID);
inline const std::string kLinkManagerPeerA = "0A0B0C0D-0000-4000-8000-00000000A001";

// One send a scripted link was given.
struct ScriptedLinkSend {
  int64_t length = 0;
  uint8_t firstByte = 0;
  bool callerOwned = false;
  // A copy of the contents, since the buffer itself may be gone once the send has returned.
  std::vector<uint8_t> bytes;
};

// A link of the test's kind: it releases each sent buffer unless caller-owned, as links must.
template <class Base>
class ScriptedLinkOf : public Base {
 public:
  ScriptedLinkOf(std::string name, HVXLinkState state, uint64_t overhead)
      : name_(std::move(name)), state_(state), overhead_(overhead) {}

  // Records first and releases second, as the record reads the buffer's memory. The release does
  // not depend on `result`: a send answered with BufferFull uses up the buffer just as a
  // successful one does, so a sender must not touch it afterwards unless it is caller-owned.
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>&,
                                                           const std::optional<std::string>&) override {
    // A length of 0 or less gives a first byte of 0 and no bytes. Without the max, a length of -1
    // would put the end of the range before its start.
    sends.push_back({packet->length, packet->length > 0 ? packet->data[0] : uint8_t{0}, packet->callerOwned != 0,
                     std::vector<uint8_t>(packet->data, packet->data + std::max<int64_t>(packet->length, 0))});
    if (!packet->callerOwned) HVXLinkPacketBufferRelease(packet);
    return result;
  }
  // Adds no line to the link report. A test that wants one overrides this in a subclass.
  std::optional<std::string> generateLinkReportIsCurrentLink(double, bool) override { return std::nullopt; }
  hvx::ValueDictionary copyLinkStatsDict() override { return {}; }
  std::optional<std::string> cbuuid() const override { return cbuuid_; }
  void setCbuuid(std::optional<std::string> cbuuid) override { cbuuid_ = std::move(cbuuid); }
  std::optional<std::string> deviceUniqueID() const override { return std::nullopt; }
  void setDeviceUniqueID(std::optional<std::string>) override {}
  std::string linkTypeString() const override { return name_; }
  // A scripted global link is of the global kinds; a plain one of none.
  std::string_view linkKey() const override {
    // Decided at compile time from the base class, so one template serves plain and global links.
    // The key says what kind the link claims to be; the key it is filed under is passed to the
    // manager separately and may differ.
    if constexpr (std::is_base_of_v<HVXGlobalLink, Base>) return kHVXLinkGlobalKey;
    if constexpr (std::is_base_of_v<HVXUDPGlobalLink, Base>) return kHVXLinkGlobalUDPKey;
    return kHVXLinkNoneKey;
  }
  uint64_t clientLinkType() const override {
    // The `this->` is needed because the method comes from a base that depends on the template
    // parameter, where a bare name would not be looked up.
    if constexpr (std::is_base_of_v<HVXGlobalLink, Base>) return this->defaultLinkType();
    return 0;
  }
  HVXLinkState state() const override { return state_; }
  uint64_t headerOverhead() const override { return overhead_; }
  std::weak_ptr<HVXLinkDelegate> delegate() const override { return delegate_; }
  // Delegates are held weakly, so a link does not keep its owner alive; whoever sets one must hold
  // it for as long as it should hear events.
  void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) override { delegate_ = std::move(delegate); }
  std::weak_ptr<HVXLinkDelegate> alternateDelegate() const override { return alternate_; }
  void setAlternateDelegate(std::weak_ptr<HVXLinkDelegate> delegate) override { alternate_ = std::move(delegate); }
  // Just counts. The state stays as the test set it, and a count of 1 shows that the manager
  // invalidated the link once and not twice.
  void invalidate() override { ++invalidations; }
  void flushBuffer(int direction) override { flushes.push_back(direction); }

  // Changes the answer of state() and tells no delegate. The manager sees the new state when it
  // next asks, or when the test reports a connect or disconnect itself.
  void setState(HVXLinkState state) { state_ = state; }

  // Returned by each send until the test sets another value; it is not reset after use.
  HVXLinkSendResult result = HVXLinkSendResultSuccess;
  std::vector<ScriptedLinkSend> sends;
  int invalidations = 0;
  std::vector<int> flushes;

 private:
  std::string name_;
  HVXLinkState state_;
  uint64_t overhead_;
  std::optional<std::string> cbuuid_;
  std::weak_ptr<HVXLinkDelegate> delegate_;
  std::weak_ptr<HVXLinkDelegate> alternate_;
};

using ScriptedLink = ScriptedLinkOf<HVXLink>;

// A global link whose default link type the test sets; its session operations do nothing.
class ScriptedGlobalLink final : public ScriptedLinkOf<HVXGlobalLink> {
 public:
  // The name is the same for all of these links, so tests tell them apart by the pointer or the
  // link type. The type is fixed at construction and also becomes clientLinkType().
  ScriptedGlobalLink(HVXLinkState state, uint64_t overhead, HVXLinkType type)
      : ScriptedLinkOf<HVXGlobalLink>("GlobalLink", state, overhead), type_(type) {}
  void startWithOptions(const hvx::ValueDictionary&) override {}
  HVXLinkType defaultLinkType() const override { return type_; }
  // Answers yes for any interface, so reachability does not hold a global link back in these
  // tests.
  bool hasReachableInterface(int) const override { return true; }
  // The completion handler is dropped without being called, here and in the disconnect below. A
  // test must not wait for either to finish.
  void connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler(const HVXGlobalLinkSessionInfo&,
                                                                          std::shared_ptr<const HVXInterfaceAddress>,
                                                                          std::shared_ptr<const HVXNAT64Prefix>,
                                                                          ErrorHandler) override {}
  void disconnectWithCompletionHandler(ErrorHandler) override {}
  void setAcceptedRelaySessionOptions(const std::string&, const hvx::ValueDictionary&) override {}
  void sendSKEData(const hvx::Data&) override {}
  void setDefaultUnderlyingLink(int8_t) override {}
  void setPacketNotificationFilterUniqueTagIsEnabled(int8_t, uint32_t, bool) override {}
  void dropIPPacketsPayloadArray(int8_t, const std::vector<hvx::ValueDictionary>&) override {}
  void updateProtocolQualityOfServiceIsGood(int8_t, bool) override {}
  void stopKeepAlive(const std::vector<int8_t>&) override {}
  void currentCellularSignalStrengthSignalStrengthSignalGrade(int32_t*, int32_t*, int32_t*) override {}
  void handleNetworkAddressChangesHasIPv6AddressChange(bool ipv4, bool ipv6) override {
    networkChanges.push_back({ipv4, ipv6});
  }
  void handleCellularRATChange() override { ++ratChanges; }

  std::vector<std::pair<bool, bool>> networkChanges;  // (IPv4 changed, IPv6 changed) per call
  int ratChanges = 0;

 private:
  HVXLinkType type_;
};

// The tunnel side: records "connect <peer>", "disconnect <peer>", "packet <peer> <first byte>",
// "space <peer> <0|1>" in order.
class RecordingLinkOwner final : public HVXLinkDelegate {
 public:
  // The name starts each event, which lets a test tell the owner's record from that of an
  // alternate delegate.
  explicit RecordingLinkOwner(std::string name = "owner") : name_(std::move(name)) {}
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID& cbuuid) override {
    // A missing ID is written as "-", so it stays visible in the text.
    events.push_back(name_ + " connect " + cbuuid.value_or("-"));
  }
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID& cbuuid) override {
    events.push_back(name_ + " disconnect " + cbuuid.value_or("-"));
  }
  // Reads the first byte without looking at the length, so a packet given to this delegate needs
  // at least one byte. The return value is the test's to choose through `accepts`.
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID& cbuuid) override {
    events.push_back(name_ + " packet " + cbuuid.value_or("-") + " " + std::to_string(packet->data[0]));
    return accepts;
  }
  void linkHasSpaceAvailableDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, bool available, const OptionalID&,
                                                 const OptionalID& cbuuid) override {
    events.push_back(name_ + " space " + cbuuid.value_or("-") + " " + (available ? "1" : "0"));
  }

  std::vector<std::string> events;
  bool accepts = true;

 private:
  std::string name_;
};

// Records the peers asked to connect and those made always connected.
class RecordingProximityManager final : public hvx::links::InertRZLinkManager {
 public:
  // Keeps the request and connects nothing. A repeated request is kept again, so the tests'
  // comparisons also show that a peer was asked for once.
  void connectToPeer(const std::string& peer) override { connectRequests.push_back(peer); }
  void setAlwaysConnectedForCBUUID(const std::string& peer) override { alwaysConnected.push_back(peer); }
  void disconnectFromPeer(const std::string& peer) override { disconnectRequests.push_back(peer); }
  std::vector<std::string> connectRequests;
  std::vector<std::string> disconnectRequests;
  std::vector<std::string> alwaysConnected;
};

// A manager on the test engine over those recorders, in normal (not fixed-destination) mode.
// The manager belongs to the transport thread: the test body stands for it.
class LinkManagerFixture : public ::testing::Test {
 protected:
  // The manager comes last, after the neighbours it may look up. A subclass that installs its own
  // has to do so after this call and then make a new manager.
  void SetUp() override {
    // Makes the test body count as the transport queue, so tests can call the manager directly
    // instead of posting to it.
    engine_.setTestBodyQueue(platform::transportQueue());
    hvx::Instances::installForTesting<::HVXRZLinkManager>(proximity_);
    hvx::Instances::installForTesting<::HVXLinkDeliveryDelegate>(controller_);
    hvx::Instances::installForTesting<::HVXRQMExchange>(exchange_);
    wifi_ = hvx::links::registerRecordingWiFiManager();
    manager_ = makeManager({});
    // The core's tests see the handshake only as its answer; the handshake's own tests clear this.
    manager_->setHandshakeHookForTesting([](bool, bool) { return false; });
  }
  void TearDown() override {
    // The manager goes first, while the neighbours it may still call are in place.
    manager_.reset();
    // The registry is shared by the whole process, so a class left registered would still be there
    // in the next test.
    hvx::WeakLinkRegistry::shared()->unregisterClass(UTLWiFiManager::kLibraryName, UTLWiFiManager::kClassName);
    hvx::Instances::resetForTesting();
  }

  // Managers made here share the one owner_, so events from a second manager land in the same
  // record. The handshake hook is not set here, and a test that needs it sets it on the new
  // manager.
  std::shared_ptr<hvx::links::HVXLinkManager> makeManager(hvx::links::HVXLinkManagerSettings settings) {
    return hvx::links::HVXLinkManager::initWithDelegateSettings(owner_, std::move(settings));
  }

  // Files a scripted link under the key and lets it report its connect.
  std::shared_ptr<ScriptedLink> addLink(const std::string& peer, std::string_view key, uint64_t overhead,
                                        HVXLinkState state = HVXLinkStateConnected) {
    // The key doubles as the link's name, so linkTypeString() returns the key.
    auto link = std::make_shared<ScriptedLink>(std::string(key), state, overhead);
    link->setCbuuid(peer);
    // Filed before the connect is reported, so that the manager can find the link in the peer's
    // table when it chooses. The connect is reported whatever `state` is.
    manager_->fileLinkForDeviceIDLinkKey(link, peer, key);
    manager_->linkDidConnectForDeviceUniqueIDCbuuid(link, std::nullopt, peer);
    return link;
  }

  // A buffer of `length` bytes starting with `firstByte`.
  static HVXLinkPacketBuffer* packet(uint8_t firstByte, int64_t length = 100) {
    // The data starts after the command headroom, leaving room in front of it. The buffer belongs
    // to the caller until it is sent, or until the caller releases it if it is caller-owned.
    HVXLinkPacketBuffer* buffer = HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferCommandHeadroom);
    buffer->length = length;
    // The other bytes hold their own index, so a shifted or cut copy shows: packet(7, 100) is 7,
    // 1, 2, up to 99. From index 256 on the values wrap to 0 and start again. The length has to
    // fit the buffer's capacity.
    for (int64_t i = 0; i < length; ++i) buffer->data[i] = static_cast<uint8_t>(i == 0 ? firstByte : i);
    return buffer;
  }

  // Hands over the events and leaves an empty list, so the next call returns just what came after
  // this one.
  std::vector<std::string> takeEvents() { return std::exchange(owner_->events, {}); }
  std::vector<std::string> takeReports() {
    // Runs the tasks that are ready first, so reports delivered by them are included.
    engine_.runReady();
    return std::exchange(controller_->reports, {});
  }

  // Declared first and so destroyed last, after the manager and the recorders that may still refer
  // to it.
  platform::TestEngine engine_;
  std::shared_ptr<RecordingLinkOwner> owner_ = std::make_shared<RecordingLinkOwner>();
  std::shared_ptr<RecordingProximityManager> proximity_ = std::make_shared<RecordingProximityManager>();
  std::shared_ptr<hvx::links::testing::RecordingLinkDelivery> controller_ =
      std::make_shared<hvx::links::testing::RecordingLinkDelivery>();
  std::shared_ptr<platform::RecordingRQMExchange> exchange_ = std::make_shared<platform::RecordingRQMExchange>();
  std::shared_ptr<hvx::links::RecordingWiFiManager> wifi_;
  std::shared_ptr<hvx::links::HVXLinkManager> manager_;
};

}  // namespace hvx::test::linkmanager
