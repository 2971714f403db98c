#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLink.h"
#include "HVXAgent/entry/UDPGlobalLinkSubLinkAdapter.h"
#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkKey.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXByteCountFormat.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/messaging/UUIDData.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"
#include "tests/HVXAgent/globallink/UDPGlobalLinkTestSupport.h"

namespace {

using UDPGlobalLinkUnderTest = hvx::globallink::HVXUDPGlobalLink;
using hvx::globallink_test::sa;
using hvx::globallink_test::v4;
using hvx::udpgloballink_test::udpGlobalLinkInterface;
using hvx::udpgloballink_test::udpGlobalLinkStunType;
using hvx::udpgloballink_test::UDPGlobalLinkScriptedSubLink;

// Key derivation takes this identifier as input, so two links made with it and without extra
// material hold equal keys.
constexpr const char* kUDPGlobalLinkTestCbuuid = "00112233-4455-6677-8899-AABBCCDDEEFF";

class UDPGlobalLinkRecordingDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {
    ++connects;
  }
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    received.emplace_back(packet->data, packet->data + packet->length);
    return true;
  }
  int connects = 0;
  std::vector<std::vector<uint8_t>> received;
};

// What a completion handler was given. `called` separates a handler that never ran from one that
// ran without an error, since both leave `error` empty. The fields are filled by position, {true,
// error, data}, so their order matters.
struct UDPGlobalLinkOutcome {
  bool called = false;
  std::optional<HVXError> error;
  std::optional<hvx::Data> data;
};

class UDPGlobalLinkScriptedTest : public ::testing::Test {
 protected:
  std::shared_ptr<UDPGlobalLinkUnderTest> makeLink(std::vector<sockaddr_storage> locals, hvx::Data material = {},
                                                   const std::string& cbuuid = kUDPGlobalLinkTestCbuuid) {
    sub_ = std::make_shared<UDPGlobalLinkScriptedSubLink>();
    if (!locals.empty()) {
      sub_->interfaces = HVXInterfaceAddressList{};
      for (const sockaddr_storage& local : locals) sub_->interfaces->push_back(udpGlobalLinkInterface(local));
    }
    auto sub = sub_;
    auto link = UDPGlobalLinkUnderTest::create(
        "device-1", cbuuid, [sub](const auto&, const auto&) { return sub; }, material);
    link->setDelegate(delegate_);
    return link;
  }

  // Makes connection data (its outcome in `made_`) and processes the peer's (in `processed_`).
  void connectionData(UDPGlobalLinkUnderTest& link, const std::optional<hvx::Data>& remote, const char* party = "local-party") {
    // Making local data comes first: processing the peer's data on a link that has made none fails
    // with 8002. runReady then gives queued handlers their turn before a test reads the outcomes.
    link.createConnectionDataDataReadyHandler(party, [this](const auto& data, const auto& error) {
      made_ = {true, error, data};
    });
    link.processRemoteConnectionDataCompletionHandler(remote, [this](const std::optional<HVXError>& error) {
      processed_ = {true, error, std::nullopt};
    });
    engine_.runReady();
  }

  // Hands the link a 0x0F STUN packet from `remote` to `local` on interface 7.
  bool receive(UDPGlobalLinkUnderTest& link, const std::vector<uint8_t>& bytes, const sockaddr_storage& local,
               const sockaddr_storage& remote) {
    hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(15));
    std::memcpy(buffer->data, bytes.data(), bytes.size());
    buffer->length = static_cast<int64_t>(bytes.size());
    buffer->localInterfaceIndex = 7;
    buffer->localAddress = local;
    buffer->remoteAddress = remote;
    return link.linkDidReceivePacketFromDeviceUniqueIDCbuuid(nullptr, buffer.get(), "device-1",
                                                             kUDPGlobalLinkTestCbuuid);
  }

  // Builds a binding request as the peer would send it. A count above 0 makes it a nomination,
  // with userName naming the nominating party; count 0 is a plain check.
  static std::vector<uint8_t> request(int32_t count, const std::string& userName, const hvx::Data* key,
                                      uint16_t sendTime = 0) {
    std::vector<uint8_t> bytes(1500);
    int32_t length = 0;
    HVXStunMessage message(0x0001);
    EXPECT_TRUE(message.bindingRequestToBufferOutputLengthTransactionIDNominateCountUserNameUsernameLenSendTimeKeyData(
        bytes, &length, nullptr, count, reinterpret_cast<const uint8_t*>(userName.data()),
        static_cast<int32_t>(userName.size()), sendTime, key));
    bytes.resize(static_cast<size_t>(length));
    return bytes;
  }

  // Builds the answer to a check. The 12-byte transaction ID has to be one the link put in its own
  // request, since an answer with an unknown ID is ignored; a count above 0 accepts a nomination.
  static std::vector<uint8_t> response(const uint8_t* transactionID, int32_t count, const hvx::Data* key) {
    std::vector<uint8_t> bytes(1500);
    int32_t length = 0;
    HVXStunMessage message(0x0101);
    const hvx::Data id(transactionID, transactionID + 12);
    EXPECT_TRUE(message.bindingResponseToBufferOutputLengthTransactionIDNominateCountEchoTimeDelayKeyData(
        bytes, &length, &id, count, 0, 0, key));
    bytes.resize(static_cast<size_t>(length));
    return bytes;
  }

  static hvx::Data blobOf(const std::vector<std::pair<const char*, uint16_t>>& remotes) {
    hvx::Data blob{1, static_cast<uint8_t>(remotes.size() << 4)};
    for (const auto& [address, port] : remotes) {
      const sockaddr_storage storage = v4(address, port);
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage);
      const auto* raw = reinterpret_cast<const uint8_t*>(&sin->sin_addr.s_addr);
      blob.insert(blob.end(), raw, raw + 4);
      blob.push_back(static_cast<uint8_t>(port >> 8));
      blob.push_back(static_cast<uint8_t>(port));
    }
    return blob;
  }

  platform::TestEngine engine_;
  // Must stay ahead of scope_, which is constructed from it.
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scope_{log_};
  std::shared_ptr<UDPGlobalLinkRecordingDelegate> delegate_ = std::make_shared<UDPGlobalLinkRecordingDelegate>();
  std::shared_ptr<UDPGlobalLinkScriptedSubLink> sub_;
  UDPGlobalLinkOutcome made_;
  UDPGlobalLinkOutcome processed_;
};

}  // namespace

// Sixteen addresses are offered and fifteen listed, the most a four-bit count can hold. The size
// is 2 header bytes plus 15 entries of 6 bytes, 92; the count byte is 15 << 4, 0xF0; and port 4500
// is 0x1194, so the first entry ends in 11 94.
TEST_F(UDPGlobalLinkScriptedTest, ConnectionDataListsTheLocalAddresses) {
  std::vector<sockaddr_storage> locals;
  for (int i = 0; i < 16; ++i) locals.push_back(v4(("10.0.0." + std::to_string(i + 1)).c_str(), 4500));
  auto link = makeLink(locals);
  connectionData(*link, blobOf({{"10.0.0.99", 1}}));
  ASSERT_TRUE(made_.called);
  ASSERT_TRUE(made_.data);
  EXPECT_EQ(made_.data->size(), 92u);
  EXPECT_EQ((*made_.data)[1], 0xF0);
  EXPECT_EQ(hvx::Data(made_.data->begin() + 2, made_.data->begin() + 8), (hvx::Data{10, 0, 0, 1, 0x11, 0x94}));
  EXPECT_TRUE(log_->containsText("#IPv4 address (15) reaches max allowed, skip remaining."));
  EXPECT_EQ(link->state(), HVXLinkStateConnecting);
}

TEST_F(UDPGlobalLinkScriptedTest, ErrorsCarryTheirCodeTextAndState) {
  // act drives the link into one failure; code, text and state are what it must leave behind. A
  // failure does not reset the link: once making local data was attempted it stays connecting, and
  // the row that skips that step stays not ready.
  struct Row {
    const char* name;
    std::function<void(UDPGlobalLinkUnderTest&)> act;
    int64_t code;
    std::string text;
    HVXLinkState state;
  };
  // The data rows fail at different points: too short for the two header bytes, too short for the
  // announced entries, wrong version, no usable pair. {1, 0x10, 10} announces one entry and so
  // needs 2 + 6 = 8 bytes but has 3. Version 0 is accepted and that row fails only for want of
  // entries.
  const Row rows[] = {
      {"no local address",
       [this](auto& link) {
         link.createConnectionDataDataReadyHandler("p", [this](const auto& data, const auto& error) {
           made_ = {true, error, data};
         });
       },
       8001, "failed to create connection data", HVXLinkStateConnecting},
      {"made twice",
       [this](auto& link) {
         link.createConnectionDataDataReadyHandler("p", [](const auto&, const auto&) {});
         link.createConnectionDataDataReadyHandler("p", [this](const auto& data, const auto& error) {
           made_ = {true, error, data};
         });
       },
       8002, "invalid link state Connectin", HVXLinkStateConnecting},
      {"processed before made",
       [this](auto& link) {
         link.processRemoteConnectionDataCompletionHandler(
             hvx::Data{1, 0}, [this](const auto& error) { made_ = {true, error, std::nullopt}; });
       },
       8002, "invalid link state Not Ready", HVXLinkStateNotReady},
      {"no remote data", [this](auto& link) { connectionData(link, std::nullopt); }, 8003,
       "invalid remote connection data", HVXLinkStateConnecting},
      {"one byte", [this](auto& link) { connectionData(link, hvx::Data{1}); }, 8003,
       "invalid remote connection data, 1B", HVXLinkStateConnecting},
      {"shorter than announced", [this](auto& link) { connectionData(link, hvx::Data{1, 0x10, 10}); },
       8003, "invalid remote connection data, 3B", HVXLinkStateConnecting},
      {"version 2", [this](auto& link) { connectionData(link, hvx::Data{2, 0x00}); }, 8004,
       "connection data has unsupported version 2", HVXLinkStateConnecting},
      {"no entries", [this](auto& link) { connectionData(link, hvx::Data{0, 0x00}); }, 8005,
       "No addresss pair is on same network, cannot connect.", HVXLinkStateConnecting},
      {"no pair on the same network",
       [this](auto& link) { connectionData(link, blobOf({{"198.51.100.9", 4000}})); }, 8005,
       "No addresss pair is on same network, cannot connect.", HVXLinkStateConnecting},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    made_ = {};
    processed_ = {};
    const bool withAddress = std::string(row.name) != "no local address";
    auto link = makeLink(withAddress ? std::vector<sockaddr_storage>{v4("10.0.0.2", 4500)}
                                     : std::vector<sockaddr_storage>{});
    row.act(*link);
    engine_.runReady();
    // connectionData fills both outcomes, and made_ then holds a success, so processed_ wins
    // whenever it was called. Rows that call the link directly store their error in made_ and
    // leave processed_ cleared.
    const UDPGlobalLinkOutcome& outcome = processed_.called ? processed_ : made_;
    ASSERT_TRUE(outcome.called);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), "UDPGlobalLink");
    EXPECT_EQ(outcome.error->code(), row.code);
    EXPECT_EQ(outcome.error->localizedDescription(), row.text);
    EXPECT_EQ(link->state(), row.state);
  }
}

TEST_F(UDPGlobalLinkScriptedTest, PairsPrivateWithPrivateAndPublicWithPublic) {
  auto link = makeLink({v4("10.0.0.2", 4500), v4("203.0.113.7", 4500)});
  connectionData(*link, blobOf({{"192.168.1.5", 4000}, {"198.51.100.9", 4001}, {"172.20.0.1", 4002}}));
  const HVXSockAddrPairTable& table = link->sockAddrPairTable();
  ASSERT_EQ(table.iNumPair, 3);
  const sockaddr_storage expected[][2] = {{v4("10.0.0.2", 4500), v4("192.168.1.5", 4000)},
                                          {v4("203.0.113.7", 4500), v4("198.51.100.9", 4001)},
                                          {v4("10.0.0.2", 4500), v4("172.20.0.1", 4002)}};
  for (const auto& pair : expected) {
    EXPECT_NE(HVXSockAddrPairTable_FindPair(&table, sa(pair[0]), sa(pair[1])), nullptr);
  }
  EXPECT_TRUE(log_->containsText("skip address pair"));
  // The first check round went out on every pair, each with its integrity.
  ASSERT_EQ(sub_->sent.size(), 3u);
  for (const auto& sent : sub_->sent) {
    EXPECT_EQ(udpGlobalLinkStunType(sent.bytes), 0x0001);
    EXPECT_TRUE(HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(
        link->keyData(), sent.bytes.data(), static_cast<int32_t>(sent.bytes.size())));
  }
}

// Unanswered checks repeat every 0.5 s and give up after 5 s with one error; the first answer
// reports the peer reachable instead, once.
TEST_F(UDPGlobalLinkScriptedTest, CheckRoundsReportReachabilityOrTimeOutOnce) {
  auto link = makeLink({v4("10.0.0.2", 4500)});
  connectionData(*link, blobOf({{"10.0.0.3", 4000}}));
  // Twelve steps of 0.5 s reach 6 s, past the 5 s limit, so the send count also shows that no
  // round goes out after the timeout.
  for (int i = 0; i < 12; ++i) engine_.advance(0.5);
  ASSERT_TRUE(processed_.called);
  ASSERT_TRUE(processed_.error);
  EXPECT_EQ(processed_.error->code(), 8005);
  EXPECT_EQ(processed_.error->localizedDescription(), "Connection check is timed out, cannot connect to remote party.");
  EXPECT_EQ(sub_->sent.size(), 10u);  // rounds at 0, 0.5, ... 4.5 s

  auto answered = makeLink({v4("10.0.0.2", 4500)});
  processed_ = {};
  connectionData(*answered, blobOf({{"10.0.0.3", 4000}, {"10.0.0.4", 4000}}));
  const HVXSockAddrPairTable& table = answered->sockAddrPairTable();
  ASSERT_EQ(table.iNumPair, 2);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Each answer echoes the transaction ID the link stored for that pair. It is built without a
    // key and is still accepted at this stage, before the connection is started.
    EXPECT_TRUE(receive(*answered, response(table.pairs[i].transactionID, 0, nullptr), table.pairs[i].localAddress,
                        table.pairs[i].remoteAddress));
    engine_.runReady();
    EXPECT_EQ(table.pairs[i].state, HVXSockAddrPairStateSucceeded);
    EXPECT_EQ(processed_.called, i == 0);  // reachable once, at the first answer
    EXPECT_FALSE(processed_.error);
    // Cleared so that a second report, if the next answer caused one, would show up as called.
    processed_ = {};
  }
  EXPECT_EQ(answered->state(), HVXLinkStateConnecting);  // answered checks do not connect
}

// The inviting side: a nomination that arrives before the acceptance waits, then is answered
// with its count once the acceptor's party ID is known; later requests from elsewhere get none.
TEST_F(UDPGlobalLinkScriptedTest, InvitingSideTakesAWaitingNominationAndThenAnswersOnlyItsPair) {
  auto link = makeLink({v4("10.0.0.2", 4500)});
  connectionData(*link, blobOf({{"10.0.0.3", 4000}}));
  // Drops the first check round, so that whatever appears in sent from here on is a reply to the
  // packets below.
  sub_->sent.clear();
  const sockaddr_storage local = v4("10.0.0.2", 4500);
  const sockaddr_storage peer = v4("10.0.0.3", 4000);
  // Handled although nothing goes out: the link cannot compare the user name until start supplies
  // the remote party ID, so it holds the nomination back.
  EXPECT_TRUE(receive(*link, request(3, "acceptor-party-id", &link->keyData()), local, peer));
  EXPECT_EQ(link->deferredNominationCount(), 1u);
  EXPECT_TRUE(sub_->sent.empty());
  EXPECT_EQ(link->state(), HVXLinkStateConnecting);

  // Start passes the same party ID that the held nomination carries, so the link settles it within
  // this call: queue emptied, destination set, connected and answered, without the engine being
  // run.
  link->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("device-1", true, "acceptor-party-id", true);
  EXPECT_EQ(link->deferredNominationCount(), 0u);
  EXPECT_EQ(link->state(), HVXLinkStateConnected);
  EXPECT_EQ(delegate_->connects, 1);
  // 28 bytes are the IPv4 header of 20 plus the UDP header of 8.
  EXPECT_EQ(link->headerOverhead(), 28u);
  ASSERT_EQ(sub_->destinations.size(), 1u);
  EXPECT_EQ(*sub_->destinations[0], HVXSockAddrWrapper(sa(peer)));
  ASSERT_EQ(sub_->sent.size(), 1u);
  EXPECT_EQ(udpGlobalLinkStunType(sub_->sent[0].bytes), 0x0101);
  HVXStunMessage answer(0);
  ASSERT_TRUE(answer.readInputLength(sub_->sent[0].bytes.data(), static_cast<int32_t>(sub_->sent[0].bytes.size())));
  HVXStunAttribute count;
  ASSERT_TRUE(answer.getAttributeAttribute(kHVXStunAttrNominationCount, &count));
  // The answer returns the request's count, by which the accepting side sees that its nomination
  // was taken.
  EXPECT_EQ(count.value.u32, 3u);
  EXPECT_EQ(sub_->sent[0].remote.ss_family, AF_UNSPEC);  // on the connected socket

  // Connected: a check from another address is not answered; one from the peer is.
  sub_->sent.clear();
  const sockaddr_storage stranger = v4("10.0.0.66", 4000);
  // The stranger's check carries the right key, so its address is the reason for the silence.
  // receive still returns true because the packet counts as handled.
  EXPECT_TRUE(receive(*link, request(0, "", &link->keyData()), local, stranger));
  EXPECT_TRUE(sub_->sent.empty());
  EXPECT_TRUE(log_->containsText("skip binding response to 10.0.0.66:4000"));
  EXPECT_TRUE(receive(*link, request(0, "", &link->keyData()), local, peer));
  EXPECT_EQ(sub_->sent.size(), 1u);
}

TEST_F(UDPGlobalLinkScriptedTest, NominationsThatDoNotNameThePeerAreRefused) {
  struct Row {
    const char* name;
    int32_t count;
    std::string userName;
  };
  // "accept" is a prefix of the party ID, and the last name begins with the whole ID (17 + 120 =
  // 137 characters), so matching a leading part is not enough in either direction. With count 0
  // the name does not matter and the request is an ordinary check.
  const Row rows[] = {
      {"another party", 1, "someone-else"},
      {"shorter than the party ID", 1, "accept"},
      {"count 0 with a name", 0, "acceptor-party-id"},
      {"longer than its field", 1, "acceptor-party-id" + std::string(120, 'x')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto link = makeLink({v4("10.0.0.2", 4500)});
    connectionData(*link, blobOf({{"10.0.0.3", 4000}}));
    link->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("device-1", true, "acceptor-party-id", true);
    sub_->sent.clear();
    std::vector<uint8_t> bytes = request(row.count, row.userName, &link->keyData());
    receive(*link, bytes, v4("10.0.0.2", 4500), v4("10.0.0.3", 4000));
    EXPECT_EQ(link->state(), HVXLinkStateConnecting);
    // A plain check (count 0) is still answered; a nomination for someone else is not.
    EXPECT_EQ(sub_->sent.size(), row.count == 0 ? 1u : 0u);
  }
}

// The accepting side nominates the first answered pair and connects when the answer carries
// the nomination; a nominated answer to a transaction it never sent does nothing.
TEST_F(UDPGlobalLinkScriptedTest, AcceptingSideNominatesAndConnectsOnTheAnswer) {
  auto link = makeLink({v4("10.0.0.2", 4500)});
  connectionData(*link, blobOf({{"10.0.0.3", 4000}}), "acceptor-party-id");
  const HVXSockAddrPairTable& table = link->sockAddrPairTable();
  // An ID the link never used. The answer is signed with the right key and carries a nomination
  // count, so the unknown ID is what stops it.
  const uint8_t stranger[12] = {1, 2, 3};
  receive(*link, response(stranger, 1, &link->keyData()), table.pairs[0].localAddress, table.pairs[0].remoteAddress);
  EXPECT_EQ(link->state(), HVXLinkStateConnecting);

  // A plain answer gives the link an answered pair, which start then nominates with a request of
  // its own.
  receive(*link, response(table.pairs[0].transactionID, 0, &link->keyData()), table.pairs[0].localAddress,
          table.pairs[0].remoteAddress);
  sub_->sent.clear();
  // false makes this the accepting side. The user name it sends is its own party ID, the one given
  // to connectionData above, which the inviting side compares.
  link->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("device-1", false, "", true);
  ASSERT_EQ(sub_->sent.size(), 1u);
  HVXStunMessage nomination(0);
  ASSERT_TRUE(nomination.readInputLength(sub_->sent[0].bytes.data(), static_cast<int32_t>(sub_->sent[0].bytes.size())));
  HVXStunAttribute userName;
  ASSERT_TRUE(nomination.getAttributeAttribute(kHVXStunAttrUserName, &userName));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(userName.value.binaryData.data), 17), "acceptor-party-id");

  // The ID is read from the table again, because the answer must match the pair's current request.
  receive(*link, response(table.pairs[0].transactionID, 1, &link->keyData()), table.pairs[0].localAddress,
          table.pairs[0].remoteAddress);
  EXPECT_EQ(link->state(), HVXLinkStateConnected);
  EXPECT_EQ(table.pairs[0].state, HVXSockAddrPairStateNominated);
  EXPECT_EQ(delegate_->connects, 1);
  // The next check round finds the nomination already answered and logs that it is done.
  engine_.advance(0.5);
  EXPECT_TRUE(log_->containsText("Nominate request is done."));
}

// The first update sets the destination and connects; the second is taken only if its pair ranks
// higher. Private beats public and IPv4 beats IPv6, while an equal rank leaves the destination
// alone, so the link does not hop between equals. A switch is not a new connection: the delegate
// hears of one connect per row.
TEST_F(UDPGlobalLinkScriptedTest, SwitchesOnlyToAPreferredPair) {
  struct Row {
    const char* name;
    sockaddr_storage local, remote, laterLocal, laterRemote;
    bool switches;
  };
  const Row rows[] = {
      {"private pair kept", v4("10.0.0.2", 1), v4("10.0.0.3", 2), v4("10.0.0.9", 1), v4("192.168.0.3", 2), false},
      {"public remote replaced by private", v4("10.0.0.2", 1), v4("198.51.100.3", 2), v4("10.0.0.2", 1),
       v4("10.0.0.3", 2), true},
      {"public pair kept for public", v4("203.0.113.2", 1), v4("198.51.100.3", 2), v4("203.0.113.9", 1),
       v4("198.51.100.4", 2), false},
      {"IPv6 replaced by IPv4", hvx::globallink_test::v6("2001:db8::1", 1), hvx::globallink_test::v6("2001:db8::2", 2),
       v4("203.0.113.9", 1), v4("198.51.100.4", 2), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto link = makeLink({v4("10.0.0.2", 4500)});
    link->_updateLinkTransportAddressLocalAddressRemoteAddress(1, sa(row.local), sa(row.remote));
    link->_updateLinkTransportAddressLocalAddressRemoteAddress(2, sa(row.laterLocal), sa(row.laterRemote));
    const sockaddr_storage& expected = row.switches ? row.laterRemote : row.remote;
    EXPECT_EQ(HVXSockAddrWrapper(sa(link->destinationAddress())), HVXSockAddrWrapper(sa(expected)));
    EXPECT_EQ(sub_->destinations.size(), row.switches ? 2u : 1u);
    EXPECT_EQ(delegate_->connects, 1);
    // The delegate is shared by the rows' links, so its count has to start again here.
    delegate_->connects = 0;
  }
}

// With integrity on, a payload travels as a 0x0017 indication unless it begins like an encrypted
// tunnel packet. The size limit is on the payload, not on what leaves: 1472 is an Ethernet MTU of
// 1500 less 28 header bytes, and a payload of that size is accepted even though wrapping makes it
// longer.
TEST_F(UDPGlobalLinkScriptedTest, WrapsAndUnwrapsDataByTheIntegrityFlag) {
  struct Row {
    const char* name;
    bool integrity;
    std::vector<uint8_t> packet;
    HVXLinkSendResult result;
    // -2 means that the packet is refused and nothing reaches the sub-link.
    int wireType;  // -1: sent as it is
  };
  std::vector<uint8_t> tunnel(1400, 0x42);
  std::vector<uint8_t> encrypted = tunnel;
  encrypted[0] = 0xE0;
  encrypted[1] = 0x00;
  const Row rows[] = {
      {"wrapped", true, tunnel, HVXLinkSendResultSuccess, 0x0017},
      {"encrypted tunnel packet bare", true, encrypted, HVXLinkSendResultSuccess, -1},
      {"no integrity, bare", false, tunnel, HVXLinkSendResultSuccess, -1},
      {"1472 bytes fit", true, std::vector<uint8_t>(1472, 1), HVXLinkSendResultSuccess, 0x0017},
      {"1473 bytes too big", true, std::vector<uint8_t>(1473, 1), HVXLinkSendResultMessageTooBig, -2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto link = makeLink({v4("10.0.0.2", 4500)});
    link->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("device-1", true, "peer", row.integrity);
    sub_->sent.clear();
    // Each row needs a new buffer, because the sub-link releases what it is sent.
    HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(15);
    std::memcpy(packet->data, row.packet.data(), row.packet.size());
    packet->length = static_cast<int64_t>(row.packet.size());
    EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, "device-1", kUDPGlobalLinkTestCbuuid), row.result);
    if (row.wireType == -2) {
      EXPECT_TRUE(sub_->sent.empty());
      continue;
    }
    ASSERT_EQ(sub_->sent.size(), 1u);
    const std::vector<uint8_t>& wire = sub_->sent[0].bytes;
    if (row.wireType == -1) {
      EXPECT_EQ(wire, row.packet);
      continue;
    }
    EXPECT_EQ(udpGlobalLinkStunType(wire), row.wireType);
    // The statistic counts the wrapped bytes, not the payload.
    EXPECT_EQ(link->copyLinkStatsDict().find("bytesSent")->uint64Value(), wire.size());

    // The receiving end hands the DATA up and, with integrity on, drops it under another key.
    delegate_->received.clear();
    EXPECT_TRUE(receive(*link, wire, v4("10.0.0.2", 4500), v4("10.0.0.3", 4000)));
    ASSERT_EQ(delegate_->received.size(), 1u);
    EXPECT_EQ(delegate_->received[0], row.packet);
    // Different material gives this link another key although the identifier is the same, so the
    // packet fails its integrity check.
    auto other = makeLink({v4("10.0.0.2", 4500)}, hvx::Data(32, 7));
    other->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("device-1", true, "peer", true);
    delegate_->received.clear();
    receive(*other, wire, v4("10.0.0.2", 4500), v4("10.0.0.3", 4000));
    EXPECT_TRUE(delegate_->received.empty());
    EXPECT_TRUE(log_->containsText("failed to verify message intergrity for stun packet type 0017."));
  }
}

// A data indication whose DATA runs past the packet's end is dropped, not handed up.
TEST_F(UDPGlobalLinkScriptedTest, DropsADataIndicationThatRunsPastItsEnd) {
  auto link = makeLink({v4("10.0.0.2", 4500)});
  std::vector<uint8_t> wire(1500);
  int32_t length = 0;
  HVXStunMessage indication(0x0017);
  const std::vector<uint8_t> payload(100, 9);
  ASSERT_TRUE(indication.dataIndicationToBufferOutputLengthDataDataLenKeyData(wire, &length, payload.data(), 100,
                                                                              nullptr));
  wire.resize(static_cast<size_t>(length));
  // Offset 23 is 1 prefix byte, 20 bytes of STUN header and 2 bytes of attribute type. FF FF
  // claims 65535 bytes where 100 were written.
  wire[23] = 0xFF;  // DATA's length field claims far more than follows
  wire[24] = 0xFF;
  EXPECT_TRUE(receive(*link, wire, v4("10.0.0.2", 4500), v4("10.0.0.3", 4000)));
  EXPECT_TRUE(delegate_->received.empty());
  EXPECT_TRUE(log_->containsText("_processStunPacket failed."));
  // A short 0x0F packet and a data packet.
  EXPECT_TRUE(receive(*link, {0x0F, 0, 1}, v4("10.0.0.2", 4500), v4("10.0.0.3", 4000)));
  EXPECT_TRUE(log_->containsText("didReceivePacket - unknown packet (3B)"));
  // A first byte other than 0x0F marks the packet as payload, which is handed up even though the
  // link was never started.
  EXPECT_TRUE(receive(*link, {0x45, 1, 2}, v4("10.0.0.2", 4500), v4("10.0.0.3", 4000)));
  ASSERT_EQ(delegate_->received.size(), 1u);
  // All three packets count as received, including the two that were dropped.
  EXPECT_EQ(link->copyLinkStatsDict().find("packetsReceived")->uint64Value(), 3u);
}

// The link is made at 1 s and reported at 5 s. Integrity is off, so the 1000 bytes are sent
// without wrapping, and 1000 * 8 / 4 gives the expected 2000.
TEST_F(UDPGlobalLinkScriptedTest, ReportCoversTheTimeSinceCreationAndNoElapsedTimeGivesRateZero) {
  engine_.advance(1);  // a link made at monotonic 0 reports nothing yet
  auto link = makeLink({v4("10.0.0.2", 4500)});
  link->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("device-1", true, "peer", false);
  engine_.advance(4);
  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(15);
  std::memset(packet->data, 1, 1000);
  packet->length = 1000;
  link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, "device-1", kUDPGlobalLinkTestCbuuid);
  const double now = HVXMonotonicTimeGetSeconds();
  const std::optional<std::string> first = link->generateLinkReportIsCurrentLink(now, true);
  ASSERT_TRUE(first);
  // Start alone does not move the state out of Not Ready, as no connection data was made. The
  // asterisk marks the current link.
  EXPECT_EQ(first->substr(0, 24), "* Global    (Not Ready) ");
  // 1000 bytes over the 4 s since creation: 2000 bits per second.
  EXPECT_NE(first->find("Tx      1 pkts"), std::string::npos) << *first;
  EXPECT_NE(first->find(HVXFormatByteCountDecimal(2000) + "bps"), std::string::npos) << *first;
  // Same time as the first report, so the interval since then is zero and the rate must come out
  // as 0. Passing false turns the asterisk into a space.
  const std::optional<std::string> again = link->generateLinkReportIsCurrentLink(now, false);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0], ' ');
  EXPECT_NE(again->find(HVXFormatByteCountDecimal(0) + "bps"), std::string::npos) << *again;
}

// The default paired device's identifier is a constant anyone knows: a key only until the
// pairing's material is there, and warned. A session's identifier is a UUID only the session's
// two ends hold: it keys the link without a warning.
TEST_F(UDPGlobalLinkScriptedTest, WarnsOnceWhenTheDefaultPairedDeviceIsKeyedByItsIdentifier) {
  const std::string defaultDevice(kHVXDefaultPairedDeviceID);
  auto keyed = makeLink({v4("10.0.0.2", 4500)}, hvx::Data(32, 1), defaultDevice);
  auto session = makeLink({v4("10.0.0.2", 4500)});
  EXPECT_FALSE(log_->containsText("no shared pairing key yet"));
  EXPECT_EQ(session->keyData(), HVXGetUUIDData(kUDPGlobalLinkTestCbuuid).value());
  EXPECT_NE(keyed->keyData(), hvx::globallink::udpGlobalLinkKeyData(defaultDevice, {}));
  auto plain = makeLink({v4("10.0.0.2", 4500)}, {}, defaultDevice);
  int warnings = 0;
  for (const auto& record : log_->records()) warnings += record.text.find("no shared pairing key yet") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(plain->keyData(), hvx::globallink::udpGlobalLinkKeyData(defaultDevice, {}));
}

// What halvixd keys a UDP global link with: each end chooses from its own pairing, so the two ends
// of a link meet only where both hold the same material (the default paired device, once
// paired), and a session between devices that are not each other's pair keeps its own key.
TEST(UDPGlobalLinkKeyMaterial, TheTwoEndsOfALinkReachTheSameKey) {
  const std::string defaultDevice(kHVXDefaultPairedDeviceID);
  const hvx::Data pairing(32, 0x5A);  // what a phone and its watch both derive
  const hvx::Data otherPairing(32, 0x77);  // what the far end derives with a watch of its own
  struct Case {
    const char* name;
    std::string cbuuid;
    std::optional<hvx::Data> here;
    std::optional<hvx::Data> there;
    bool pairingKey;  // the key comes from the pairing, not the identifier
  };
  const std::vector<Case> cases = {
      {"the default paired device, both paired", defaultDevice, pairing, pairing, true},
      {"a session, each end with its own pair", kUDPGlobalLinkTestCbuuid, pairing, otherPairing, false},
      {"a session, neither end paired", kUDPGlobalLinkTestCbuuid, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<hvx::Data> hereMaterial = udpGlobalLinkKeyMaterialFor(c.cbuuid, [&] { return c.here; });
    const std::optional<hvx::Data> thereMaterial = udpGlobalLinkKeyMaterialFor(c.cbuuid, [&] { return c.there; });
    const hvx::Data hereKey = hvx::globallink::udpGlobalLinkKeyData(c.cbuuid, hereMaterial.value_or(hvx::Data()));
    const hvx::Data thereKey = hvx::globallink::udpGlobalLinkKeyData(c.cbuuid, thereMaterial.value_or(hvx::Data()));
    if (c.pairingKey) {
      EXPECT_EQ(hereKey, thereKey);
      EXPECT_NE(hereKey, hvx::globallink::udpGlobalLinkKeyData(c.cbuuid, {}));
    } else {
      EXPECT_EQ(hereKey, thereKey);
      EXPECT_EQ(hereKey, HVXGetUUIDData(c.cbuuid).value());
    }
  }
}
