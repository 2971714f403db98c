// Two companion connections back to back, each over its own device's OTR controller (its own
// key storage over its own credential store in a temporary root, its own identity), the
// controllers joined by a negotiation channel: messages wait for one negotiation, leave sealed
// with the real OTR sessions and are delivered on the other device.
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/tunnel/control/UTunControlMessages.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStorage.h"
#include "platform/crypto/CRNOTRSession.h"
#include "platform/crypto/Cryptone.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/tunnel/fakes/RecordingUTunController.h"
#include "tests/HVXAgent/tunneldelivery/connection/UTunConnectionTestHarness.h"
#include "tests/HVXAgent/tunneldelivery/fakes/OTRDeviceKeyStorage.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietOTRController.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace utun_connection_test;
using hvx::tunneldelivery::HVXOTRNegotiationChannel;
using OTRController = hvx::tunneldelivery::HVXOTRController;

constexpr const char* kTwoDevicesTopic = "com.test.two-devices";
constexpr const char* kTwoDevicesNameA = "devA_Default";
constexpr const char* kTwoDevicesNameB = "devB_Default";
constexpr const char* kTwoDevicesTokenA = "hvxotr-200-2-devA_Default";
constexpr const char* kTwoDevicesMarker = "PLAINTEXT-";
constexpr double kTwoDevicesWait = 10;

// Each connection is named after its device, so the two name their shared tokens differently;
// what one device's controller negotiates under its name arrives at the other under the other's.
std::string twoDevicesRename(const std::string& token, const std::string& from, const std::string& to) {
  const size_t at = token.rfind(from);
  return at == std::string::npos ? token : token.substr(0, at) + to;
}

// The negotiation channel of one device as the control channel carries it: every packet is built
// as its control message (type 10 or 12) by the channel's own builder, and the other device gets
// what the channel's reader makes of those bytes; a packet the builder refuses never leaves.
class TwoDevicesChannel final : public HVXOTRNegotiationChannel {
 public:
  void sendOTRNegotiationMessage(const std::string& token, uint32_t count, const std::vector<uint8_t>& data) override {
    ++sent;
    if (!connected) return;
    if (auto bytes = UTunBuildOTRNegotiation(token, count, data)) deliver(std::move(*bytes));
  }
  void sendSuspendOTRNegotiationMessage(const std::string& token) override {
    if (!connected) return;
    if (auto bytes = UTunBuildSuspendOTRNegotiation(token)) deliver(std::move(*bytes));
  }
  std::weak_ptr<OTRController> peer;
  std::string ownName;
  std::string peerName;
  bool connected = true;
  int sent = 0;

 private:
  // The bytes reach the other device on a later turn of the main queue, where they are read as
  // the control channel reads them.
  void deliver(UTunControlBytes bytes) {
    std::weak_ptr<OTRController> weak = peer;
    platform::Queue::main().async([weak, from = ownName, to = peerName, bytes = std::move(bytes)] {
      if (auto other = weak.lock()) {
        EXPECT_TRUE(receive(*other, bytes, from, to)) << "the control channel cannot read a negotiation packet";
      }
    });
  }
  static bool receive(OTRController& other, const UTunControlBytes& bytes, const std::string& from,
                      const std::string& to) {
    if (bytes.empty()) return false;
    if (bytes[0] == UTCMType_OTRNegotiation) {
      const auto read = UTunReadOTRNegotiation(bytes);
      if (!read) return false;
      std::optional<std::string> token;
      if (read->token) token = twoDevicesRename(*read->token, from, to);
      other.processNegotiationDataDeviceUniqueIDTokenNegotiationCount(
          read->negotiationData, std::string(HVXDeviceDefaultPairedDeviceUniqueID), token, read->negotiationCount);
      return true;
    }
    if (bytes[0] == UTCMType_SuspendOTRNegotiation) {
      const auto read = UTunReadSuspendOTRNegotiation(bytes);
      if (!read) return false;
      other.suspendSessionNegotiationAskedByPairedDevice(twoDevicesRename(read->token.value_or(""), from, to),
                                                         true);
      return true;
    }
    return false;
  }
};

struct TwoDevicesSide : hvx::tunneldelivery::testing::OTRDeviceKeyStorage {
  TwoDevicesSide(const std::filesystem::path& directory, std::string name, std::string peerName)
      : OTRDeviceKeyStorage(directory), name(name) {
    identity = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
    channel = std::make_shared<TwoDevicesChannel>();
    channel->ownName = std::move(name);
    channel->peerName = std::move(peerName);
  }
  void makeController(const std::shared_ptr<CRNFullIdentity>& peerIdentity) {
    OTRController::Environment environment;
    environment.keyStorage = storage;
    const std::vector<uint8_t> peerKey = CRNPublicIdentityCopyFromPrivate(peerIdentity, nullptr)->publicData();
    environment.pairedDevicePublicKeyForClass = [peerKey](uint32_t) -> std::optional<hvx::Data> { return peerKey; };
    environment.ownIdentityForClass = [own = identity](uint32_t) { return own; };
    environment.dataProtectionClassOfTopic = [](const std::string&) -> std::optional<uint32_t> { return 2; };
    environment.negotiationChannel = channel;
    controller = OTRController::create(environment);
  }

  std::string name;
  std::shared_ptr<CRNFullIdentity> identity;
  std::shared_ptr<TwoDevicesChannel> channel;
  std::shared_ptr<OTRController> controller;
};

// The process-wide OTR controller both connections ask: each call goes to the device whose
// name the token or key carries. Connection starts are recorded, and registered callbacks are
// kept so that a rebuilt controller gets them again.
class TwoDevicesOTRRouter final : public hvx::tunneldelivery::testing::QuietOTRController {
 public:
  TwoDevicesOTRRouter(TwoDevicesSide& a, TwoDevicesSide& b) : a_(a), b_(b) {}
  OTRController& of(const std::string& tokenOrName) {
    return tokenOrName.find(b_.name) != std::string::npos ? *b_.controller : *a_.controller;
  }
  void resumeSessionNegotiation() override {
    a_.controller->resumeSessionNegotiation();
    b_.controller->resumeSessionNegotiation();
  }
  void suspendSessionNegotiationAskedByPairedDevice(const std::string& token, bool asked) override {
    of(token).suspendSessionNegotiationAskedByPairedDevice(token, asked);
  }
  void startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(const std::string& device, const std::string& token,
                                                                   bool reset,
                                                                   std::function<void(int32_t)> handler) override {
    starts.push_back({token, reset});
    of(token).startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(device, token, reset, std::move(handler));
  }
  void setSessionReady(const std::string& token) override { of(token).setSessionReady(token); }
  bool isSessionReady(const std::string& token) override { return of(token).isSessionReady(token); }
  bool isSessionNegotiating(const std::string& token) override { return of(token).isSessionNegotiating(token); }
  bool hasMessagableOTRSessionForToken(const std::string& token) override {
    return of(token).hasMessagableOTRSessionForToken(token);
  }
  std::shared_ptr<HVXOTRSession> copySessionForToken(const std::string& token) override {
    return of(token).copySessionForToken(token);
  }
  std::shared_ptr<CRNPublicIdentity> copyPairedDevicePublicIdentityWithDataProtectionClass(uint32_t c) override {
    return a_.controller->copyPairedDevicePublicIdentityWithDataProtectionClass(c);
  }
  void addOTRSessionBlockSessionBlockKey(int32_t type, HVXOTRSessionBlock block, const HVXOTRSessionBlockKey& key) override {
    const std::string* name = std::get_if<std::string>(&key);
    ASSERT_NE(name, nullptr) << "named tokens only";
    blocks.push_back({type, block, *name});
    of(*name).addOTRSessionBlockSessionBlockKey(type, std::move(block), key);
  }
  // Registers the kept callbacks of `side` on its (new) controller.
  void reRegister(TwoDevicesSide& side) {
    for (const auto& kept : blocks) {
      if (&of(kept.name) == side.controller.get()) {
        side.controller->addOTRSessionBlockSessionBlockKey(kept.type, kept.block, kept.name);
      }
    }
  }
  struct Start {
    std::string token;
    bool reset;
  };
  std::vector<Start> starts;

 private:
  struct Kept {
    int32_t type;
    HVXOTRSessionBlock block;
    std::string name;
  };
  std::vector<Kept> blocks;
  TwoDevicesSide& a_;
  TwoDevicesSide& b_;
};

// OTR sealing and opening with the session of the token on the device it names; the negotiation
// work runs on one serial queue per priority.
class TwoDevicesEncryption final : public hvx::tunneldelivery::testing::InlineEncryptionController {
 public:
  explicit TwoDevicesEncryption(TwoDevicesOTRRouter& router) : router_(router) {}
  std::optional<hvx::Data> encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>&, const std::optional<std::string>& otrToken,
      const std::optional<std::string>&, int64_t*, int64_t, int64_t* error) override {
    return run(data, otrToken, error, true);
  }
  std::optional<hvx::Data> decryptMessageDataFromTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>&, const std::optional<std::string>& otrToken,
      const std::optional<std::string>&, int64_t, int64_t, int64_t* error) override {
    return run(data, otrToken, error, false);
  }
  void performBlockPriority(Block block, int64_t priority) override {
    (priority == 100 ? sync_ : priority == 300 ? urgent_ : default_).async(std::move(block));
  }
  void performBlockWaitUntilDonePriority(Block block, bool, int64_t) override { block(); }

 private:
  std::optional<hvx::Data> run(const hvx::Data& data, const std::optional<std::string>& token, int64_t* error,
                               bool seal) {
    auto session = token ? router_.copySessionForToken(*token) : nullptr;
    std::vector<uint8_t> out;
    const int32_t status = !session ? -1 : seal ? session->signAndProtect(data, out) : session->verifyAndExpose(data, out);
    if (status != 0) {
      *error = seal ? 101 : 100;
      return std::nullopt;
    }
    return out;
  }
  TwoDevicesOTRRouter& router_;
  platform::Queue sync_ = platform::Queue::serial("test.two-devices.sync");
  platform::Queue default_ = platform::Queue::serial("test.two-devices.default");
  platform::Queue urgent_ = platform::Queue::serial("test.two-devices.urgent");
};

// Opens hand each connection one end of a socket pair of its own; the test carries the bytes
// between the two far ends and keeps what went from A to B. Built on the recording tunnel
// controller, which it answers opens for.
class TwoDevicesSockets final {
 public:
  TwoDevicesSockets() {
    controller->onOpen = [this](const hvx::ValueDictionary& options, platform::Queue queue,
                                HVXUTunController::OpenSocketCompletion completion) {
      open(options, std::move(queue), std::move(completion));
    };
  }
  ~TwoDevicesSockets() {
    controller->onOpen = nullptr;
    for (int fd : ends_) ::close(fd);
  }
  TwoDevicesSockets(const TwoDevicesSockets&) = delete;
  TwoDevicesSockets& operator=(const TwoDevicesSockets&) = delete;

  // Moves what waits at each far end to the other; true when anything moved.
  bool carry() {
    const int a = farEnd("devA-Default");
    const int b = farEnd("devB-Default");
    if (a < 0 || b < 0) return false;
    const bool forward = move(a, b, &fromA);
    const bool back = move(b, a, nullptr);
    return forward || back;
  }
  int farEnd(const std::string& stream) const {
    auto it = farEnds.find(stream);
    return it == farEnds.end() ? -1 : it->second;
  }
  std::shared_ptr<hvx::tunnel::testing::RecordingUTunController> controller =
      std::make_shared<hvx::tunnel::testing::RecordingUTunController>();
  std::map<std::string, int> farEnds;
  hvx::Data fromA;

 private:
  void open(const hvx::ValueDictionary& options, platform::Queue queue,
            HVXUTunController::OpenSocketCompletion completion) {
    const hvx::Value* name = options.find(HVXOpenSocketOptionStreamNameKey);
    const std::string stream = name && name->stringValue() ? *name->stringValue() : std::string();
    int fds[2];
    int socket = -1;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      for (int fd : fds) ::fcntl(fd, F_SETFL, O_NONBLOCK);
      socket = fds[0];
      farEnds[stream] = fds[1];
      ends_.push_back(fds[1]);
    }
    queue.async([completion = std::move(completion), socket] {
      completion(std::string("2"), 0x4A, HVXUTunController::UUIDBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                 1, socket, std::nullopt);
    });
  }
  static bool move(int from, int to, hvx::Data* keep) {
    uint8_t buffer[8192];
    bool moved = false;
    for (int round = 0; round < 64; ++round) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      moved = true;
      if (keep) keep->insert(keep->end(), buffer, buffer + n);
      size_t written = 0;
      for (int tries = 0; tries < 1000 && written < static_cast<size_t>(n); ++tries) {
        const ssize_t w = ::send(to, buffer + written, static_cast<size_t>(n) - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) written += static_cast<size_t>(w);
      }
    }
    return moved;
  }
  std::vector<int> ends_;
};

class UTunConnectionOTRTwoDevicesFixture : public ::testing::Test {
 public:
  UTunConnectionOTRTwoDevicesFixture() {
    deliveryController->trafficClasses = std::set<std::string>{"all"};
    services->setDefault({"all"});
    services->add(kTwoDevicesTopic, {"all"}, "D");
    hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(queues);
    hvx::Instances::installForTesting<::HVXRZLinkManager>(rz);
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(deliveryController);
    hvx::Instances::installForTesting<::HVXUTunController>(tunnel.controller);
    hvx::Instances::installForTesting<::HVXDServiceController>(services);
    hvx::Instances::installForTesting<::HVXEncryptionController>(encryption);
    hvx::Instances::installForTesting<::HVXOTRController>(router);
    a.makeController(b.identity);
    b.makeController(a.identity);
    join();
  }
  ~UTunConnectionOTRTwoDevicesFixture() override {
    for (const auto& c : {connectionA, connectionB}) {
      if (c) onQueue([&] { c->setEnabled(false); });
    }
    connectionA.reset();
    connectionB.reset();
    engine.runReady();
    hvx::Instances::resetForTesting();
  }
  void join() {
    a.channel->peer = b.controller;
    b.channel->peer = a.controller;
  }
  void onQueue(const std::function<void()>& block) {
    queues->queueForPriority(200).async(block);
    engine.runReady();
  }
  std::shared_ptr<UTunConnectionTestSubject> make(const std::string& identifier,
                                                  const std::shared_ptr<UTunConnectionTestDelegate>& delegate) {
    auto c = UTunConnectionTestSubject::
        initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
            identifier, 200, std::nullopt, std::string(HVXDeviceDefaultPairedDeviceUniqueID),
            std::make_shared<HVXUTunPeerServiceMap>(), std::make_shared<HVXUTunPeerServiceMap>(), false);
    onQueue([&] {
      c->setDelegate(delegate);
      c->setEnableOTR(true);
      c->setEnabled(true);
    });
    return c;
  }
  // Runs the engine and carries bytes until `done` or the wait is over.
  bool runUntil(const std::function<bool()>& done) {
    return engine.runUntil(
        [&] {
          tunnel.carry();
          return done();
        },
        kTwoDevicesWait);
  }
  void connectBoth() {
    connectionA = make("devA-Default", delegateA);
    connectionB = make("devB-Default", delegateB);
    ASSERT_TRUE(runUntil([&] {
      bool ready = false;
      queues->queueForPriority(200).async(
          [&] { ready = !connectionA->needsHandshake() && !connectionB->needsHandshake(); });
      engine.runReady();
      return ready;
    }));
  }
  void send(uint32_t id) { sendAll({id}); }
  // Hands the messages to A's connection in one pass of its queue.
  void sendAll(const std::vector<uint32_t>& ids) {
    std::vector<std::shared_ptr<HVXLocalDeliveryMessage>> messages;
    for (uint32_t id : ids) messages.push_back(message(id));
    onQueue([&] {
      for (const auto& m : messages) connectionA->sendMessage(m);
    });
  }
  static std::shared_ptr<HVXLocalDeliveryMessage> message(uint32_t id) {
    auto m = std::make_shared<HVXLocalDeliveryMessage>();
    m->setTopic(std::string(kTwoDevicesTopic));
    m->setCommand(242);
    m->setMessageID(id);
    m->setPriority(200);
    m->setMessageUUID("two-devices-" + std::to_string(id));
    const std::string text = kTwoDevicesMarker + std::to_string(id);
    m->setPayload(hvx::Data(text.begin(), text.end()));
    return m;
  }
  std::vector<uint32_t> deliveredAtB() {
    std::vector<uint32_t> out;
    for (const auto& r : delegateB->received) out.push_back(r.messageID);
    return out;
  }
  bool plaintextCrossed() const {
    const std::string marker(kTwoDevicesMarker);
    return std::search(tunnel.fromA.begin(), tunnel.fromA.end(), marker.begin(), marker.end()) !=
           tunnel.fromA.end();
  }
  size_t connectionStarts() const { return router->starts.size(); }

  platform::TestEngine engine;
  hvx::test::TemporaryDirectory directoryA{"hvx-two-devices-a"};
  hvx::test::TemporaryDirectory directoryB{"hvx-two-devices-b"};
  TwoDevicesSide a{directoryA.path() / "state", kTwoDevicesNameA, kTwoDevicesNameB};
  TwoDevicesSide b{directoryB.path() / "state", kTwoDevicesNameB, kTwoDevicesNameA};
  std::shared_ptr<UTunConnectionTestQueues> queues = std::make_shared<UTunConnectionTestQueues>();
  std::shared_ptr<UTunConnectionTestRZLinkManager> rz = std::make_shared<UTunConnectionTestRZLinkManager>();
  std::shared_ptr<UTunConnectionTestDeliveryController> deliveryController =
      std::make_shared<UTunConnectionTestDeliveryController>();
  std::shared_ptr<UTunConnectionTestServices> services = std::make_shared<UTunConnectionTestServices>();
  TwoDevicesSockets tunnel;
  std::shared_ptr<TwoDevicesOTRRouter> router = std::make_shared<TwoDevicesOTRRouter>(a, b);
  std::shared_ptr<TwoDevicesEncryption> encryption = std::make_shared<TwoDevicesEncryption>(*router);
  std::shared_ptr<UTunConnectionTestDelegate> delegateA = std::make_shared<UTunConnectionTestDelegate>();
  std::shared_ptr<UTunConnectionTestDelegate> delegateB = std::make_shared<UTunConnectionTestDelegate>();
  std::shared_ptr<UTunConnectionTestSubject> connectionA;
  std::shared_ptr<UTunConnectionTestSubject> connectionB;
};

}  // namespace

// The first message starts one negotiation and the next ones wait behind it; once both
// controllers have completed, all leave sealed and arrive in order on the other device.
TEST_F(UTunConnectionOTRTwoDevicesFixture, MessagesWaitForOneNegotiationThenArriveSealedInOrder) {
  connectBoth();
  sendAll({1, 2, 3});
  ASSERT_EQ(connectionStarts(), 1u) << "one negotiation for the token";
  EXPECT_EQ(router->starts[0].token, kTwoDevicesTokenA);
  EXPECT_FALSE(router->starts[0].reset);
  ASSERT_TRUE(runUntil([&] { return deliveredAtB().size() == 3; })) << deliveredAtB().size() << " delivered";
  EXPECT_EQ(deliveredAtB(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_FALSE(plaintextCrossed()) << "no payload in the clear on the socket";
  EXPECT_TRUE(a.controller->isSessionReady(kTwoDevicesTokenA));

  send(4);
  ASSERT_TRUE(runUntil([&] { return deliveredAtB().size() == 4; }));
  EXPECT_EQ(connectionStarts(), 1u) << "a ready session needs no negotiation";
  EXPECT_FALSE(plaintextCrossed());
}

// The negotiation timer of A's controller runs out on the test engine while the paired device
// does not answer: the connected connection restarts with reset, and once the channel carries
// again the waiting message arrives.
TEST_F(UTunConnectionOTRTwoDevicesFixture, NegotiationTimeOutOnTheEngineRestartsWithReset) {
  connectBoth();
  a.channel->connected = false;
  send(1);
  ASSERT_EQ(connectionStarts(), 1u);
  a.channel->connected = true;
  engine.advance(31);
  engine.runReady();
  ASSERT_GE(connectionStarts(), 2u);
  EXPECT_TRUE(router->starts[1].reset);
  ASSERT_TRUE(runUntil([&] { return deliveredAtB().size() == 1; }));
  EXPECT_FALSE(plaintextCrossed());
}

// A's controller rebuilt over the same credential store finds the stored ready session: the
// next message leaves without a new exchange and B opens it.
TEST_F(UTunConnectionOTRTwoDevicesFixture, RebuiltControllerSendsOverTheStoredSession) {
  connectBoth();
  send(1);
  ASSERT_TRUE(runUntil([&] { return deliveredAtB().size() == 1; }));
  engine.advance(hvx::tunneldelivery::HVXOTRKeyStorage::kSaveDelay);
  engine.runReady();

  a.makeController(b.identity);
  join();
  router->reRegister(a);
  const int packetsBefore = a.channel->sent;
  send(2);
  // (B acknowledges nothing here, so A sends message 1 again beside it.)
  ASSERT_TRUE(runUntil([&] {
    const auto ids = deliveredAtB();
    return std::find(ids.begin(), ids.end(), 2u) != ids.end();
  }));
  EXPECT_EQ(a.channel->sent, packetsBefore) << "no new exchange";
  EXPECT_FALSE(plaintextCrossed());
}
