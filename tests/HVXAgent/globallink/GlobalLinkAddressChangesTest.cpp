/*
 * Drives a global link through changes of its network addresses and of the cellular radio, without
 * real sockets. The fixture gives the link sub-links whose callbacks report the test's own address
 * lists and socket number. A test edits those lists, tells the link that a family changed, runs
 * the engine, and then looks at the known addresses, candidates and pairs. Radio tests install a
 * scripted monitor and record what the owner is told. Calls that change the running link go
 * through globalLinkOnTransport, apart from the setters and test hooks used to prepare it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/globallink/pairs/HVXStunCandidatePair.h"
#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"

namespace {

using MovingGlobalLink = hvx::globallink::HVXGlobalLink;
using hvx::globallink_test::globalLinkOnTransport;
using hvx::globallink_test::GlobalLinkFakeSubLinks;
using hvx::globallink_test::sa;
using hvx::globallink_test::v4;
using hvx::globallink_test::v6;

constexpr const char* kAddressChangesLinkID = "2A3B4C5D-6E7F-4081-9293-A4B5C6D7E8F9";

// Makes an interface entry that is up and carries the given address. All entries share one name
// and one BSSID, so the address is what tells them apart.
std::shared_ptr<HVXInterfaceAddress> addressChangesEntry(const sockaddr_storage& address) {
  platform::InterfaceEntry entry;
  entry.name = "lo";
  entry.flags = IFF_UP;
  entry.address = HVXSockAddrWrapper(sa(address));
  return HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(entry, 0, hvx::Data{2, 0, 0, 0, 0, 1});
}

// A radio that reports the technology the test sets.
class AddressChangesRadio : public HVXCellularLinkMonitor {
 public:
  void addCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>&) override {}
  void removeCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>&) override {}
  // This and the other methods that answer false or nothing are here because the interface demands
  // them; the tests script just the technology and the MTU.
  bool setPacketNotificationFilterRemoteUniqueTag(const sockaddr*, const sockaddr*, uint32_t) override { return false; }
  void removePacketNotificationFilter() override {}
  bool dropIPPacketsLocalAddressRemoteAddressIsRelay(const std::vector<hvx::ValueDictionary>&, const sockaddr*,
                                                     const sockaddr*, bool) override {
    return false;
  }
  void updateProtocolQualityOfServiceLocalAddress(bool, const sockaddr*) override {}
  void currentCellularSignalStrengthSignalStrengthSignalGrade(int32_t*, int32_t*, int32_t*) override {}
  std::optional<std::string> cellularDataInterfaceName() const override { return std::nullopt; }
  uint64_t radioAccessTechnology() const override { return rat; }
  uint32_t cellularMTU() const override { return mtu; }
  // Tests write this and the MTU directly between notices. An MTU of 0 means the radio does not
  // know it.
  uint64_t rat = 5;
  uint32_t mtu = 0;
};

// Records the technology and MTU notices in order, so a test sees both a missing notice and a
// repeated one.
class AddressChangesDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer*,
                                                    const OptionalID&, const OptionalID&) override {
    return true;
  }
  void linkDidRATChange(const std::shared_ptr<HVXLink>&, uint8_t radioAccessTechnology) override {
    rats.push_back(radioAccessTechnology);
  }
  void linkDidCellularMTUChange(const std::shared_ptr<HVXLink>&, uint16_t mtu) override { mtus.push_back(mtu); }
  std::vector<uint8_t> rats;
  std::vector<uint16_t> mtus;
};

// A link whose sockets report what the test scripts: the addresses each socket has now and
// whether it is open.
class GlobalLinkAddressChangesTest : public ::testing::Test {
 protected:
  // Also called by hand from a test that needs a fresh link for each row, so it must work again
  // after TearDown.
  void SetUp() override {
    engine_.advance(100);
    HVXGlobalLinkSubLinkMaker maker = [this](const std::optional<std::string>& device, const std::string& cbuuid,
                                             HVXGlobalLinkPacketLengthCallback framing) {
      // Starts from the fake sub-links and replaces just the three callbacks about sockets and
      // addresses.
      HVXGlobalLinkSubLinks links = subLinks_.maker()(device, cbuuid, std::move(framing));
      links.openSocket = [this](HVXLink&, uint32_t ipVersion, uint16_t, bool, bool, const std::array<uint8_t, 16>&) {
        ++opened_;
        // Version 1 selects the IPv6 list, any other value the IPv4 list.
        return std::optional<HVXInterfaceAddressList>(entries(ipVersion == 1 ? now6_ : now4_));
      };
      // The IPv4 link reports the number the test sets, where -1 means closed. The other link gets
      // a fixed 7, so its socket counts as open throughout.
      links.socketOf = [this](const HVXLink& udp) { return &udp == subLinks_.udp.get() ? socket4_ : 7; };
      // Reads the lists at the time of the call, so a test's edit is seen at the next change
      // notice without further wiring.
      links.currentInterfaces = [this](const HVXLink& udp) {
        return std::optional<HVXInterfaceAddressList>(entries(&udp == subLinks_.udp.get() ? now4_ : now6_));
      };
      return links;
    };
    link_ = MovingGlobalLink::create(std::nullopt, kAddressChangesLinkID, maker);
    globalLinkOnTransport([&] { link_->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{1})}}); });
  }
  // Invalidates the link while the fixture's lists and engine are still alive, since the link's
  // callbacks reach into the fixture.
  void TearDown() override {
    globalLinkOnTransport([&] { link_->invalidate(); });
    hvx::Instances::resetForTesting();
  }

  static HVXInterfaceAddressList entries(const std::vector<sockaddr_storage>& addresses) {
    HVXInterfaceAddressList list;
    for (const sockaddr_storage& address : addresses) list.push_back(addressChangesEntry(address));
    return list;
  }
  // Reports a change for the chosen families, then runs the work that became ready, so that a test
  // can check the outcome right after. The first flag is IPv4 and the second IPv6.
  void change(bool ipv4, bool ipv6) {
    globalLinkOnTransport([&] { link_->handleNetworkAddressChangesHasIPv6AddressChange(ipv4, ipv6); });
    engine_.runReady();
  }
  // Looks among the local candidates, which are offered to the peer. An address can be known to
  // the link without being here, as a link-local one is.
  bool hasCandidate(const sockaddr_storage& address) const {
    for (const auto& candidate : link_->localCandidates()) {
      if (HVXSockAddrIsEqual(candidate->address(), sa(address))) return true;
    }
    return false;
  }
  // Looks among the interface addresses the link keeps, whether or not they became candidates.
  bool knowsAddress(const sockaddr_storage& address) const {
    for (const auto& entry : link_->interfaceAddresses()) {
      if (HVXSockAddrIsEqual(entry->address().sa(), sa(address))) return true;
    }
    return false;
  }

  // Declared first, so it is there before the link is made and is destroyed after it.
  platform::TestEngine engine_;
  GlobalLinkFakeSubLinks subLinks_;
  std::shared_ptr<MovingGlobalLink> link_;
  // What the IPv4 and IPv6 sockets report at present. SetUp does not restore these, so a test that
  // calls it again has to leave them as it found them.
  std::vector<sockaddr_storage> now4_{v4("10.0.0.2", 5000)};
  std::vector<sockaddr_storage> now6_{v6("2001:db8::2", 5000)};
  int socket4_ = 5;
  // Counts openings of either family's socket, including any made while the link starts.
  int opened_ = 0;
};

}  // namespace

// New addresses become host candidates and are paired with the peer's; vanished ones take
// their candidates and check pairs with them; with both families changed a vanished IPv6
// address stays; nothing happens when neither changed.
TEST_F(GlobalLinkAddressChangesTest, AddressesThatComeAndGoBecomeAndStopBeingCandidates) {
  // The peer's candidate is added first, so that an address arriving later has something to be
  // paired with.
  const auto remote = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      HVXStunCandidate::kTypeHost, kHVXStunTransportUDP, 0, 1450, -1, sa(v4("10.0.0.3", 6000)),
      sa(v4("10.0.0.3", 6000)));
  globalLinkOnTransport([&] { link_->_addCandidateIsRemoteCandidate(remote, true); });
  ASSERT_TRUE(knowsAddress(v4("10.0.0.2", 5000)));

  now4_.push_back(v4("10.0.0.7", 5000));
  // The list already holds the new address, but with neither flag set the link must not look at
  // it.
  change(false, false);
  EXPECT_FALSE(knowsAddress(v4("10.0.0.7", 5000))) << "neither flag: nothing";
  change(true, false);
  EXPECT_TRUE(knowsAddress(v4("10.0.0.7", 5000)));
  EXPECT_TRUE(hasCandidate(v4("10.0.0.7", 5000)));
  // A count of one means that the newcomer alone was paired; the address known from the start adds
  // no pair.
  EXPECT_EQ(link_->stunCheckPairCount(), 1u) << "paired with the peer's candidate";

  // Takes one address from each family before a single notice, to show that the two are treated
  // differently when both flags are set.
  now4_ = {v4("10.0.0.2", 5000)};
  now6_.clear();
  change(true, true);
  EXPECT_FALSE(knowsAddress(v4("10.0.0.7", 5000)));
  EXPECT_FALSE(hasCandidate(v4("10.0.0.7", 5000)));
  EXPECT_EQ(link_->stunCheckPairCount(), 0u);
  EXPECT_TRUE(knowsAddress(v6("2001:db8::2", 5000))) << "both flags: a vanished IPv6 address is kept";
  // With the IPv6 flag alone the same missing address is now dropped.
  change(false, true);
  EXPECT_FALSE(knowsAddress(v6("2001:db8::2", 5000)));
}

// A closed IPv4 socket is opened again and every address it reports counts as new; an IPv6-only
// list of new addresses gets host candidates only.
TEST_F(GlobalLinkAddressChangesTest, AReopenedSocketTreatsEveryAddressAsNew) {
  // Makes the IPv4 link look closed to the next change notice.
  socket4_ = -1;
  // Earlier openings are in the count too, so the test compares with it instead of with 1.
  const int before = opened_;
  change(true, false);
  EXPECT_EQ(opened_, before + 1) << "the socket is opened again";
  // The link knew this address already; it becomes a candidate because a reopened socket has no
  // old addresses to compare with.
  EXPECT_TRUE(hasCandidate(v4("10.0.0.2", 5000)));

  // One global and one link-local address arrive together: both become known, but just the global
  // one is offered.
  now6_.push_back(v6("2001:db8::9", 5000));
  now6_.push_back(v6("fe80::9", 5000));
  change(false, true);
  EXPECT_TRUE(hasCandidate(v6("2001:db8::9", 5000)));
  EXPECT_FALSE(hasCandidate(v6("fe80::9", 5000))) << "a link-local address is no candidate";
  EXPECT_TRUE(knowsAddress(v6("fe80::9", 5000))) << "though the link knows it";
}

// A radio change reaches the owner of a call with the new technology, and no other link's.
TEST_F(GlobalLinkAddressChangesTest, ARadioChangeReachesACallsOwner) {
  auto radio = std::make_shared<AddressChangesRadio>();
  // Installed after the link was started, so the notice below works only if the link finds the
  // radio when the change is handled.
  hvx::Instances::installForTesting<HVXCellularLinkMonitor>(radio);
  auto delegate = std::make_shared<AddressChangesDelegate>();
  link_->setDelegate(delegate);
  // The link started in SetUp counts as a call, which the first half relies on.
  ASSERT_TRUE(link_->isPelluxCall());
  globalLinkOnTransport([&] { link_->handleCellularRATChange(); });
  EXPECT_EQ(delegate->rats, std::vector<uint8_t>{5});
  link_->setIsPelluxCallForTesting(false);
  // A new technology makes a wrong notice visible: the list would then hold 5 and 2.
  radio->rat = 2;
  globalLinkOnTransport([&] { link_->handleCellularRATChange(); });
  EXPECT_EQ(delegate->rats, std::vector<uint8_t>{5});
}

// After a radio change the cellular candidates, and the local candidates of pairs, take the
// radio's MTU; Wi-Fi candidates keep theirs; the owner hears once per change of a local
// candidate, never for an unknown (0) MTU or one the candidates already have.
TEST_F(GlobalLinkAddressChangesTest, ARadioChangeGivesCellularCandidatesTheRadiosMTU) {
  auto radio = std::make_shared<AddressChangesRadio>();
  hvx::Instances::installForTesting<HVXCellularLinkMonitor>(radio);
  auto delegate = std::make_shared<AddressChangesDelegate>();
  link_->setDelegate(delegate);
  // Every candidate starts at 1422, a value used by no notice below, so a changed MTU is easy to
  // tell. The first argument decides whether it counts as cellular: 0 is Wi-Fi here, while 5 and 1
  // are cellular.
  const auto candidate = [](uint64_t rat, const char* address) {
    return HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        HVXStunCandidate::kTypeHost, kHVXStunTransportUDP, rat, 1422, 3, sa(v4(address, 5000)),
        sa(v4(address, 5000)));
  };
  const auto cellular = candidate(5, "10.20.0.2");
  const auto wifi = candidate(0, "10.0.0.2");
  link_->addLocalCandidateForTesting(cellular);
  link_->addLocalCandidateForTesting(wifi);
  // A pair holding its own copy of a cellular candidate, which is in no local list.
  const auto pairLocal = candidate(1, "10.30.0.2");
  // The pair is added without adding its local candidate to the link, so an update can reach that
  // candidate through the pair alone.
  const auto pair = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(
      pairLocal, candidate(0, "10.0.0.3"), "");
  link_->addCandidatePair(pair);

  // Sets the MTU before the notice, because the link asks the radio while handling it.
  const auto notice = [&](uint32_t mtu) {
    radio->mtu = mtu;
    globalLinkOnTransport([&] { link_->handleCellularRATChange(); });
  };
  notice(0);
  EXPECT_EQ(cellular->mtu(), 1422u) << "an unknown MTU changes nothing";
  EXPECT_TRUE(delegate->mtus.empty());

  notice(1300);
  EXPECT_EQ(cellular->mtu(), 1300u);
  EXPECT_EQ(pairLocal->mtu(), 1300u) << "a pair's cellular local candidate follows";
  EXPECT_EQ(wifi->mtu(), 1422u);
  // Two candidates changed, one in the local list and one in the pair, yet the owner hears once.
  EXPECT_EQ(delegate->mtus, std::vector<uint16_t>{1300});

  notice(1300);
  EXPECT_EQ(delegate->mtus, std::vector<uint16_t>{1300}) << "no change, no notice";

  // Only the pair's candidate differs: it follows, but the owner is not told.
  pairLocal->setMtu(1400);
  // The radio still says 1300 and the listed candidate has it, so the pair's 1400 is the sole
  // difference.
  notice(1300);
  EXPECT_EQ(pairLocal->mtu(), 1300u);
  EXPECT_EQ(delegate->mtus, std::vector<uint16_t>{1300});
}

// Losing the address of the default pair re-selects outside calls: the initiator nominates the
// best other connected pair (the default moves when the peer answers), or with the relay forced
// makes the next connected pair the default directly; in a call nothing is re-selected here.
TEST_F(GlobalLinkAddressChangesTest, LosingTheDefaultPairsAddressReselectsTheDefaultOutsideCalls) {
  // Each row gives the link's mode and what should become of the pair that stays: made the default
  // at once, nominated, or left alone.
  const struct {
    const char* name;
    bool isCall;
    bool forceRelay;
    bool otherBecomesDefault;
    bool otherIsNominated;
  } rows[] = {
      {"outside calls", false, false, false, true},
      {"outside calls, relay forced", false, true, true, false},
      {"in a call", true, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Gives each row a new link. The runner's own SetUp and TearDown surround the whole test, so
    // this extra pair keeps the calls balanced. The address lists carry over, which works because
    // each row ends with the single address it began with.
    TearDown();
    SetUp();
    // The mode is set after SetUp, since it belongs to the link just made.
    link_->setIsPelluxCallForTesting(row.isCall);
    link_->setForceTrexaForTesting(row.forceRelay);
    link_->setIsInitiatorForTesting(true);
    now4_.push_back(v4("10.0.0.7", 5000));
    // The link has to learn the second address through a change before its loss can count as one.
    change(true, false);
    ASSERT_TRUE(knowsAddress(v4("10.0.0.7", 5000)));

    const auto candidate = [](const char* address, uint16_t port) {
      return HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
          HVXStunCandidate::kTypeHost, kHVXStunTransportUDP, 0, 1422, 3, sa(v4(address, port)),
          sa(v4(address, port)));
    };
    const auto remote = candidate("10.0.0.3", 6000);
    auto leaving = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(
        candidate("10.0.0.7", 5000), remote, "");
    auto staying = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(
        candidate("10.0.0.2", 5000), remote, "");
    // Both pairs count as connected, so the staying one can be chosen when the default goes.
    leaving->setState(HVXStunCandidatePair::kStateSucceeded);
    staying->setState(HVXStunCandidatePair::kStateSucceeded);
    link_->addCandidatePair(leaving);
    link_->addCandidatePair(staying);
    globalLinkOnTransport([&] { link_->_updateDefaultCandidatePair(leaving); });
    // Checks the start: the pair about to lose its address is the default and the other is not.
    // Otherwise the expectations below could hold without any re-selection.
    ASSERT_TRUE(leaving->isActive());
    ASSERT_FALSE(staying->isActive());

    now4_ = {v4("10.0.0.2", 5000)};
    change(true, false);
    // The pair goes with its address in every row, in a call as well; the rows differ in what
    // happens to the other pair.
    EXPECT_EQ(link_->candidatePairForToken(leaving->candidatePairToken()), nullptr);
    EXPECT_EQ(staying->isActive(), row.otherBecomesDefault);
    // Nomination is checked only where the default did not move, so the relay row's last value is
    // not used.
    if (!row.otherBecomesDefault) {
      EXPECT_EQ(staying->isNominated(), row.otherIsNominated);
    }
  }
}
