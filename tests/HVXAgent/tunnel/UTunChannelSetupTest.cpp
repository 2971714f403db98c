#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "HVXAgent/tunnel/control/UTunChannelSetupMessages.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "tests/HVXAgent/tunnel/UTunPacketPathFixture.h"

namespace {

constexpr uint16_t kSetupPeerPort = 45000;  // the peer's local port: this side's remote one
constexpr uint16_t kSetupOurPort = 46000;   // the peer's remote port: this side's local one
const std::string kSetupAccount = "acct";
const std::string kSetupService = "com.example.setup";
const std::string kSetupName = "stream";
const std::string kSetupPeerGUID = "!PEER-GUID";      // orders before every generated GUID
const std::string kSetupLatePeerGUID = "~PEER-GUID";  // orders after them

std::vector<uint8_t> setupKeyHalf(uint8_t seed) {
  std::vector<uint8_t> key(60);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 3);
  return key;
}

// The fixture's record with a control channel without a socket: what this side answers stays in
// the channel's queue.
class UTunChannelSetupFixture : public hvx::test::tunnel::UTunPacketPathFixture {
 protected:
  void SetUp() override {
    UTunPacketPathFixture::SetUp();
    record_->controlChannel = HVXUTunControlChannel::create(record_->deviceUniqueID, record_->cbuuid, nullptr);
    record_->controlChannelVersion = "4";
  }
  void receiveSetup(const std::optional<std::string>& receiverGUID, const std::string& senderGUID = kSetupPeerGUID) {
    controller_->handleChannelSetupMessage(*createSetupChannelMessage(IPPROTO_TCP, kSetupPeerPort, kSetupOurPort,
                                                                      senderGUID, receiverGUID, kSetupAccount,
                                                                      kSetupService, kSetupName),
                                           *record_);
  }
  void receiveEncryptedSetup(const std::optional<std::string>& receiverGUID, uint32_t ssrc,
                             const std::vector<uint8_t>& key) {
    controller_->handleChannelSetupMessage(
        *createSetupEncryptedChannelMessage(IPPROTO_TCP, kSetupPeerPort, kSetupOurPort, kSetupPeerGUID, receiverGUID,
                                            kSetupAccount, kSetupService, kSetupName, ssrc, 0x1234, key),
        *record_);
  }
  std::shared_ptr<HVXGenericConnection> flow() {
    return hvx::tunnel::UTunController::connectionForID(
        *record_, *HVXGenericConnectionID::idWithAccountServiceName(kSetupAccount, kSetupService, kSetupName));
  }
  // A flow of this side for the stream, as an opener makes it before the answer.
  std::shared_ptr<HVXGenericConnection> openLocally(bool encrypted = false) {
    auto id = HVXGenericConnectionID::idWithAccountServiceName(kSetupAccount, kSetupService, kSetupName);
    auto opened = encrypted ? HVXGenericConnection::initWithConnectionIDProtocolKeyMaterialLengthIsCloudEnabled(
                                  id, IPPROTO_TCP, 60, false)
                            : HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(id, IPPROTO_TCP, false);
    opened->addressPair =
        HVXSockAddrWrapperPair(hvx::test::tunnel::packetPathAddress(hvx::test::tunnel::kPacketPathLocal, 47000),
                               hvx::test::tunnel::packetPathAddress(hvx::test::tunnel::kPacketPathRemote, 47001));
    opened->stateFlags |= kHVXConnectionControlSent;
    record_->connectionsByID()[hvx::tunnel::UTunController::connectionsByIDKey(*id)] = opened;
    return opened;
  }
  const std::deque<std::vector<uint8_t>>& sent() { return record_->controlChannel->normalQueueForTesting(); }
};

}  // namespace

// A set-up for a stream this side does not have: a flow on the crossed ports, answered with the
// same type naming both GUIDs, marked sent and received, found by its ports.
TEST_F(UTunChannelSetupFixture, NewSetupMakesAFlowAndAnswers) {
  receiveSetup(std::nullopt);
  std::shared_ptr<HVXGenericConnection> made = flow();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->addressPair->localAddress().saPortHostOrder(), kSetupOurPort);
  EXPECT_EQ(made->addressPair->remoteAddress().saPortHostOrder(), kSetupPeerPort);
  EXPECT_EQ(made->remoteConnectionGUID, kSetupPeerGUID);
  EXPECT_EQ(made->stateFlags & (kHVXConnectionControlSent | kHVXConnectionControlReceived),
            kHVXConnectionControlSent | kHVXConnectionControlReceived);
  EXPECT_EQ(SimpleUInt32ToObjectTable_RetainedObjectForKeyAs<HVXGenericConnection>(
                &record_->connectionsTableByLocalRemotePortKey(),
                HVXDeviceConnectionInfo::portKey(kSetupOurPort, kSetupPeerPort)),
            made);
  ASSERT_EQ(sent().size(), 1u);
  const UTunChannelSetupReadResult answer = UTunReadChannelSetup(sent().back());
  ASSERT_TRUE(answer.setup) << answer.failure;
  EXPECT_FALSE(answer.setup->encrypted);
  EXPECT_EQ(answer.setup->senderLocalPort, kSetupOurPort);
  EXPECT_EQ(answer.setup->senderRemotePort, kSetupPeerPort);
  EXPECT_EQ(answer.setup->senderGUID, made->localConnectionGUID());
  EXPECT_EQ(answer.setup->receiverGUID, std::optional<std::string>(kSetupPeerGUID));
  // The local socket could not be bound on the fake interface: parked in the flow for the opener.
  EXPECT_EQ(made->sd, -1);
  EXPECT_TRUE(made->connectError);
}

// What the peer's set-up meets on this side, as a table: the rows say what happens to the flow and
// what is answered.
TEST_F(UTunChannelSetupFixture, SetupAgainstTheCurrentFlow) {
  struct SetupAgainstCase {
    const char* name;
    bool existing;         // a flow of this side exists before the message
    bool connected;        // ... and has already handled a set-up of the peer
    int receiverGUID;      // 0: none, 1: the flow's local GUID, 2: another GUID
    bool laterSenderGUID;  // the sender's GUID orders after this side's
    bool sameFlowAfter;
    int answerType;  // 0: nothing sent
    bool adoptsPeerPorts;
  };
  const SetupAgainstCase cases[] = {
      {"reply to a cleaned-up flow", false, false, 1, false, false, 0, false},
      {"reply naming another attempt", true, true, 2, false, true, UTCMType_CloseChannel, false},
      {"repeated answer", true, true, 1, false, true, 0, false},
      {"peer restarted: replaced", true, true, 0, false, false, UTCMType_SetupChannel, true},
      {"crossing, remote wins", true, false, 0, false, true, 0, true},
      {"crossing, local wins", true, false, 0, true, true, 0, false},
  };
  for (const SetupAgainstCase& c : cases) {
    SCOPED_TRACE(c.name);
    record_->connectionsByID().clear();
    for (uint32_t key : {HVXDeviceConnectionInfo::portKey(kSetupOurPort, kSetupPeerPort),
                         HVXDeviceConnectionInfo::portKey(47000, 47001)}) {
      SimpleUInt32ToObjectTable_RemoveObjectForKey(&record_->connectionsTableByLocalRemotePortKey(), key);
    }
    const size_t sentBefore = sent().size();
    std::shared_ptr<HVXGenericConnection> before = c.existing ? openLocally() : nullptr;
    if (before && c.connected) before->stateFlags |= kHVXConnectionControlReceived;
    std::optional<std::string> receiver;
    if (c.receiverGUID == 1) receiver = before ? before->localConnectionGUID() : std::string("GONE-GUID");
    if (c.receiverGUID == 2) receiver = std::string("OTHER-GUID");
    receiveSetup(receiver, c.laterSenderGUID ? kSetupLatePeerGUID : kSetupPeerGUID);

    std::shared_ptr<HVXGenericConnection> after = flow();
    EXPECT_EQ(after && after == before, c.sameFlowAfter);
    if (!c.existing) {
      EXPECT_FALSE(after);
    }
    ASSERT_EQ(sent().size(), sentBefore + (c.answerType ? 1 : 0));
    if (c.answerType) {
      EXPECT_EQ(sent().back()[0], c.answerType);
    }
    if (c.answerType == UTCMType_CloseChannel) {
      // What the sender's attempt holds as its remote GUID comes first; then the attempt's own.
      const UTunChannelCloseReadResult close = UTunReadChannelClose(sent().back());
      ASSERT_TRUE(close.close);
      EXPECT_EQ(close.close->senderGUID, std::optional<std::string>("OTHER-GUID"));
      EXPECT_EQ(close.close->receiverGUID, std::optional<std::string>(kSetupPeerGUID));
    }
    if (after) {
      EXPECT_EQ(after->addressPair->localAddress().saPortHostOrder() == kSetupOurPort, c.adoptsPeerPorts);
    }
  }
}

// An encrypted set-up: the answer carries this side's own half, the flow holds both halves XORed,
// the peer's SSRC is the receive SSRC; a second set-up with another key length, or one whose SSRC
// another live flow receives with, changes nothing (the latter answered with a CloseChannel).
TEST_F(UTunChannelSetupFixture, EncryptedSetupCombinesTheKeyAndGuardsItsSSRC) {
  const std::vector<uint8_t> theirs = setupKeyHalf(7);
  receiveEncryptedSetup(std::nullopt, 0xABCD0001, theirs);
  std::shared_ptr<HVXGenericConnection> made = flow();
  ASSERT_TRUE(made);
  ASSERT_EQ(sent().size(), 1u);
  const UTunChannelSetupReadResult answer = UTunReadChannelSetup(sent().back());
  ASSERT_TRUE(answer.setup && answer.setup->encrypted);
  ASSERT_EQ(answer.setup->keyMaterial.size(), 60u);
  std::vector<uint8_t> combined(60);
  for (size_t i = 0; i < combined.size(); ++i) combined[i] = answer.setup->keyMaterial[i] ^ theirs[i];
  EXPECT_EQ(made->localKeyMaterial(), combined);
  EXPECT_EQ(made->SSRCRecv, 0xABCD0001u);
  EXPECT_EQ(made->seqRecvStart, 0x1234);
  EXPECT_EQ(answer.setup->ssrc, made->SSRCSend);
  EXPECT_TRUE(made->encryptionEnabled);
  EXPECT_EQ(SimpleUInt32ToObjectTable_RetainedObjectForKeyAs<HVXGenericConnection>(
                &record_->incomingEncryptionTableBySSRC(), 0xABCD0001),
            made);

  // The same stream from this side's opener, its key of another length: dropped.
  record_->connectionsByID().clear();
  std::shared_ptr<HVXGenericConnection> opened = openLocally(true);
  const std::vector<uint8_t> openedKey = opened->localKeyMaterial();
  controller_->handleChannelSetupMessage(
      *createSetupEncryptedChannelMessage(IPPROTO_TCP, kSetupPeerPort, kSetupOurPort, kSetupPeerGUID, std::nullopt,
                                          kSetupAccount, kSetupService, kSetupName, 0xABCD0002,
                                          0, std::vector<uint8_t>(32, 1)),
      *record_);
  EXPECT_EQ(opened->localKeyMaterial(), openedKey);
  EXPECT_FALSE(opened->stateFlags & kHVXConnectionControlReceived);

  // The peer's answer to it would receive with the first flow's SSRC: refused, and the peer's
  // attempt is closed.
  const size_t sentBefore = sent().size();
  receiveEncryptedSetup(opened->localConnectionGUID(), 0xABCD0001, setupKeyHalf(9));
  EXPECT_EQ(opened->localKeyMaterial(), openedKey);
  EXPECT_FALSE(opened->stateFlags & kHVXConnectionControlReceived);
  ASSERT_EQ(sent().size(), sentBefore + 1);
  EXPECT_EQ(sent().back()[0], UTCMType_CloseChannel);
}

// Malformed set-ups and closes are dropped and nothing is answered.
TEST_F(UTunChannelSetupFixture, MalformedMessagesAreDropped) {
  const std::vector<uint8_t> good = *createSetupChannelMessage(IPPROTO_TCP, kSetupPeerPort, kSetupOurPort,
                                                               kSetupPeerGUID, std::nullopt, kSetupAccount,
                                                               kSetupService, kSetupName);
  std::vector<uint8_t> emptyName = *createSetupChannelMessage(IPPROTO_TCP, 1, 2, kSetupPeerGUID, std::nullopt,
                                                              kSetupAccount, kSetupService, "");
  std::vector<uint8_t> badAccount = good;
  badAccount[16 + kSetupPeerGUID.size()] = 0xFF;
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  const std::vector<uint8_t> encryptedNoKey = *createSetupEncryptedChannelMessage(
      IPPROTO_TCP, 1, 2, kSetupPeerGUID, std::nullopt, kSetupAccount, kSetupService, kSetupName, 1, 1, {});
  const std::vector<std::vector<uint8_t>> malformed = {
      std::vector<uint8_t>(good.begin(), good.begin() + 15), emptyName, badAccount, longer, encryptedNoKey,
      std::vector<uint8_t>(encryptedNoKey.begin(), encryptedNoKey.begin() + 23)};
  for (size_t i = 0; i < malformed.size(); ++i) {
    SCOPED_TRACE(i);
    controller_->handleChannelSetupMessage(malformed[i], *record_);
    EXPECT_FALSE(flow());
    EXPECT_TRUE(sent().empty());
  }
}

// A close removes the flow only when its first GUID is the flow's remote GUID and the peer has not
// reset the flow already; the 11-byte close names nobody.
TEST_F(UTunChannelSetupFixture, CloseRemovesOnlyTheSendersFlow) {
  struct CloseCase {
    const char* name;
    std::optional<std::string> senderGUID;
    bool resetReceived;
    bool removes;
  };
  const CloseCase cases[] = {
      {"the sender's flow", kSetupPeerGUID, false, true},
      {"another GUID", std::string("OTHER-GUID"), false, false},
      {"already reset by the peer", kSetupPeerGUID, true, false},
      {"no GUID at all", std::nullopt, false, false},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    record_->connectionsByID().clear();
    receiveSetup(std::nullopt);
    std::shared_ptr<HVXGenericConnection> made = flow();
    ASSERT_TRUE(made);
    if (c.resetReceived) made->stateFlags |= kHVXConnectionResetReceived;
    std::vector<uint8_t> close = c.senderGUID ? *createCloseChannelMessage(c.senderGUID, made->localConnectionGUID(),
                                                                           kSetupAccount, kSetupService, kSetupName)
                                              : std::vector<uint8_t>(11, 0);
    if (!c.senderGUID) close[0] = UTCMType_CloseChannel;
    controller_->handleChannelCloseMessage(close, *record_);
    EXPECT_EQ(flow() == nullptr, c.removes);
  }
}

namespace {

// A loopback port nothing listens on (bound once, then given back).
uint16_t setupClosedLoopbackPort() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin6_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace

// The accepted flow's local socket: the failing step parks its error in the flow for the opener
// (5001 socket or a blocking one, 5002 bind, 5003 connect), and a connect the peer refuses fails
// once it is ready (5005); none leaves a socket.
TEST_F(UTunChannelSetupFixture, LocalSocketFailuresParkTheirErrorInTheFlow) {
  using hvx::tunnel::UTunOpenSocketFault;
  struct SocketFailureCase {
    const char* name;
    UTunOpenSocketFault fault;
    int error;
    bool loopback;  // the record's addresses are ::1 (else the fixture's fe80::1, on no interface)
    int64_t code;
  };
  const SocketFailureCase cases[] = {
      {"socket() fails", UTunOpenSocketFault::socket, EMFILE, true, 5001},
      {"the socket cannot be made non-blocking", UTunOpenSocketFault::nonBlocking, EBADF, true, 5001},
      // An option that does not set is logged; the open goes on to the refused connect.
      {"an option does not set", UTunOpenSocketFault::socketOption, 0, true, 5005},
      {"bind() fails", UTunOpenSocketFault::bind, EADDRINUSE, true, 5002},
      {"the local address is on no interface", UTunOpenSocketFault::none, 0, false, 5002},
      {"connect() fails at once", UTunOpenSocketFault::connect, ENETUNREACH, true, 5003},
      {"the connect is refused", UTunOpenSocketFault::none, 0, true, 5005},
  };
  const HVXSockAddrWrapper fixtureLocal = record_->localSA;
  const HVXSockAddrWrapper fixtureRemote = record_->remoteSA;
  for (const SocketFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    record_->connectionsByID().clear();
    faults_->openSocket = c.fault;
    faults_->openSocketErrno = c.error;
    if (c.loopback) {
      record_->localSA = hvx::test::tunnel::packetPathAddress("::1", 0);
      record_->remoteSA = hvx::test::tunnel::packetPathAddress("::1", 0);
    } else {
      record_->localSA = fixtureLocal;
      record_->remoteSA = fixtureRemote;
    }
    const uint16_t peerPort = setupClosedLoopbackPort();
    const uint16_t ourPort = setupClosedLoopbackPort();
    ASSERT_TRUE(peerPort && ourPort);
    controller_->handleChannelSetupMessage(*createSetupChannelMessage(IPPROTO_TCP, peerPort, ourPort, kSetupPeerGUID,
                                                                      std::nullopt, kSetupAccount, kSetupService,
                                                                      kSetupName),
                                           *record_);
    std::shared_ptr<HVXGenericConnection> made = flow();
    ASSERT_TRUE(made);
    // The refusal arrives as the socket's readiness: a bounded wait for it.
    for (int i = 0; i < 500 && !made->connectError && made->sd < 0; ++i) {
      engine_.runReady();
      if (!made->connectError) ::poll(nullptr, 0, 2);
    }
    ASSERT_TRUE(made->connectError);
    EXPECT_EQ(made->connectError->domain(), "HVXUTun");
    EXPECT_EQ(made->connectError->code(), c.code);
    if (c.error) {
      EXPECT_NE(made->connectError->description().find("errno=" + std::to_string(c.error) + ": " + std::strerror(c.error)),
                std::string::npos)
          << made->connectError->description();
    }
    EXPECT_EQ(made->sd, -1);
    EXPECT_EQ(made->sdOriginal, -1);
  }
}

// The builders and readers agree on every field, and a close needs a local GUID.
TEST(UTunChannelSetupMessagesTest, BuildersAndReadersRoundTrip) {
  const std::vector<uint8_t> key = setupKeyHalf(1);
  const UTunChannelSetupReadResult read = UTunReadChannelSetup(*createSetupEncryptedChannelMessage(
      IPPROTO_UDP, 1111, 2222, "G1", std::string("G2"), "a", "s", "n", 0x01020304, 0x0506, key));
  ASSERT_TRUE(read.setup) << read.failure;
  const UTunChannelSetup& s = *read.setup;
  EXPECT_TRUE(s.encrypted);
  EXPECT_EQ(s.protocol, IPPROTO_UDP);
  EXPECT_EQ(s.senderLocalPort, 1111);
  EXPECT_EQ(s.senderRemotePort, 2222);
  EXPECT_EQ(s.senderGUID, "G1");
  EXPECT_EQ(s.receiverGUID, std::optional<std::string>("G2"));
  EXPECT_EQ(s.account + s.service + s.name, "asn");
  EXPECT_EQ(s.ssrc, 0x01020304u);
  EXPECT_EQ(s.startSequence, 0x0506);
  EXPECT_EQ(s.keyMaterial, key);

  const UTunChannelCloseReadResult close =
      UTunReadChannelClose(*createCloseChannelMessage(std::string("L"), std::nullopt, "a", "s", "n"));
  ASSERT_TRUE(close.close) << close.failure;
  EXPECT_EQ(close.close->senderGUID, std::optional<std::string>("L"));
  EXPECT_FALSE(close.close->receiverGUID);
  EXPECT_FALSE(createCloseChannelMessage(std::nullopt, std::string("R"), "a", "s", "n"));
  EXPECT_EQ(createSetupChannelMessage(6, 1, 2, "G", std::nullopt, "a", "s", "n")->size(), 16u + 4u);
}

namespace {

struct SetupOpenResult {
  bool completed = false;
  int socket = -2;
  std::optional<HVXError> error;
};

HVXUTunController::OpenSocketCompletion setupOpenCompletion(SetupOpenResult& result) {
  return [&result](const std::optional<std::string>&, uint64_t, const std::optional<HVXUTunController::UUIDBytes>&,
                   uint16_t, int sd, const std::optional<HVXError>& error) {
    result.completed = true;
    result.socket = sd;
    result.error = error;
  };
}

hvx::ValueDictionary setupOpenOptions(const std::string& service = kSetupService) {
  hvx::ValueDictionary options;
  options.set("account", hvx::Value(kSetupAccount));
  options.set("service", hvx::Value(service));
  options.set(std::string(HVXOpenSocketOptionStreamNameKey), hvx::Value(kSetupName));
  return options;
}

class UTunDataChannelOpenFixture : public UTunChannelSetupFixture {
 protected:
  void open(SetupOpenResult& result, const hvx::ValueDictionary& options = setupOpenOptions()) {
    controller_->setupDataConnectionWithDeviceConnectionInfoOptions(*record_, options, platform::Queue::main(),
                                                                    setupOpenCompletion(result));
    engine_.runReady();
  }
};

}  // namespace

// A new open asks the peer on a fresh port towards port 1025 and waits for the answer; the
// flow is encrypted only while the control channel protects what it sends, else plain.
TEST_F(UTunDataChannelOpenFixture, NewOpenAsksThePeerEncryptedOnlyOverAProtectedChannel) {
  for (const bool protectedChannel : {true, false}) {
    SCOPED_TRACE(protectedChannel ? "protected channel" : "channel with protection off");
    record_->connectionsByID().clear();
    record_->controlChannel->disableEncryption = !protectedChannel;
    const size_t before = sent().size();
    SetupOpenResult result;
    open(result);
    EXPECT_FALSE(result.completed);
    std::shared_ptr<HVXGenericConnection> opened = flow();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->stateFlags, kHVXConnectionOpened | kHVXConnectionControlSent);
    EXPECT_EQ(opened->addressPair->remoteAddress().saPortHostOrder(), 1025);
    const uint16_t port = opened->addressPair->localAddress().saPortHostOrder();
    EXPECT_TRUE(hvx::tunnel::portMapIsTaken(record_->portMap(), port));
    ASSERT_EQ(sent().size(), before + 1);
    const UTunChannelSetupReadResult asked = UTunReadChannelSetup(sent().back());
    ASSERT_TRUE(asked.setup) << asked.failure;
    EXPECT_EQ(asked.setup->encrypted, protectedChannel);
    EXPECT_EQ(opened->encryptionEnabled, protectedChannel);
    EXPECT_EQ(asked.setup->senderLocalPort, port);
    EXPECT_FALSE(asked.setup->receiverGUID);
    if (protectedChannel) {
      EXPECT_EQ(asked.setup->keyMaterial, opened->localKeyMaterial());
    }
    // The client's close tells the peer and gives the port back.
    controller_->closeDataConnectionWithDeviceConnectionInfoOptions(*record_, setupOpenOptions());
    EXPECT_FALSE(flow());
    EXPECT_EQ(sent().back()[0], UTCMType_CloseChannel);
    EXPECT_FALSE(hvx::tunnel::portMapIsTaken(record_->portMap(), port));
    engine_.runReady();
    EXPECT_TRUE(result.completed) << "the removed flow's completion did not run";
  }
}

// An open meeting a flow: the one the peer announced is adopted (its parked outcome handed over at
// once, or its completion kept for later); one this side opened before is replaced.
TEST_F(UTunDataChannelOpenFixture, OpenAdoptsTheAnnouncedFlowOrReplacesAnOpenedOne) {
  receiveSetup(std::nullopt);  // the peer first: the flow's socket could not be bound here
  std::shared_ptr<HVXGenericConnection> announced = flow();
  ASSERT_TRUE(announced && announced->connectError);
  const size_t before = sent().size();
  SetupOpenResult adopted;
  open(adopted);
  EXPECT_EQ(flow(), announced);
  EXPECT_TRUE(adopted.completed);
  EXPECT_TRUE(adopted.error);
  EXPECT_EQ(adopted.socket, -1);
  EXPECT_EQ(sent().size(), before) << "nothing goes to the peer for an adopted flow";

  SetupOpenResult replacing;
  open(replacing);
  EXPECT_NE(flow(), announced);
  EXPECT_EQ(sent().size(), before + 1);
}

// With every port taken, the open fails with 5201 at once.
TEST_F(UTunDataChannelOpenFixture, NoFreePortFailsWith5201) {
  for (uint32_t port = 2000; port <= 65534; ++port) HVXPortMapAllocatePort(&record_->portMap(), static_cast<uint16_t>(port));
  SetupOpenResult result;
  open(result);
  ASSERT_TRUE(result.completed);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code(), 5201);
  EXPECT_FALSE(flow());
}

TEST(UTunDataChannelTrafficClassTest, FourServicesHaveTheirOwnClassOthersTheirPriority) {
  struct TrafficClassCase {
    const char* service;
    int64_t priority;
    int64_t expected;
  };
  const TrafficClassCase cases[] = {
      {"com.vexlo.private.ferrix.vocalo.proxy", 200, 600}, {"COM.VEXLO.PRIVATE.FERRIX.PHONEVELITH", 100, 800},
      {"com.vexlo.private.ferrix.tolvan", 300, 700},       {"com.vexlo.private.ferrix.tamrix.proxy", 200, 700},
      {"com.example.other", 300, 300},                     {"com.example.other", 100, 100},
  };
  for (const TrafficClassCase& c : cases) {
    EXPECT_EQ(hvx::tunnel::utunSocketTrafficClassForServicePriority(c.service, c.priority), c.expected) << c.service;
  }
}
