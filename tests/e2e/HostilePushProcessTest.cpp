// Two registered devices and what an attacker or a bad server does to them: a process with no
// account floods B's token with pushes of an invented command, a push in the clear claims to be
// from A, and a push server whose message size leaves no room for a message makes every send an
// attachment. B still gets A's messages, the forged one is never handed to B's client, and a send
// that cannot fit ends with one failure instead of uploading without end. Last, a push server of
// the test's own pushes 256 pushes of about 1 MiB while an account still registers: the daemon's
// state dump shows it holds no more bytes of them than its bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/Hex.h"
#include "platform/guid/StringGUID.h"
#include "platform/messaging/QJCoding.h"
#include "platform/push/PushFrameCodec.h"
#include "platform/push/PushFrameLimits.h"
#include "platform/push/PushFrames.h"
#include "platform/value/Value.h"
#include "tests/e2e/ClientEvents.h"
#include "tests/e2e/ProcessObservations.h"
#include "tests/e2e/TwoDeviceHarness.h"
#include "tools/common/CertificateBuilding.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::ServiceClient;
using hvx::e2e::TwoDeviceHarness;

using hvx::e2e::lastCallCodes;
using hvx::e2e::receivedHolding;
constexpr const char* kPayloadKey = "payload";
constexpr int64_t kUrgentPriority = 300;
constexpr int64_t kMessageCommand = 227;
constexpr int64_t kInventedCommand = 999;
constexpr int64_t kTooLargeCode = 8;

// A's client asks its daemon to send `payload` to B's user as message `identifier`.
bool sendFromA(TwoDeviceHarness& harness, const std::string& identifier, const std::string& payload) {
  ValueDictionary parameters{
      {"accountUUID", Value(harness.a().uniqueID)},
      {"destinations", Value(Value::Array{Value(harness.b().uri())})},
      {"identifier", Value(identifier)},
      {"message", Value(ValueDictionary{{kPayloadKey, Value(hvx::Data(payload.begin(), payload.end()))}})},
      {"priority", Value(kUrgentPriority)}};
  return harness.a().client &&
         harness.a().client->call("sendMessageWithSendParameters:", {Value(std::move(parameters))});
}




size_t logLinesWith(const TwoDeviceHarness::Device& device, const std::string& text) {
  const std::string log = device.log();
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// A message from A reaches B's client: the proof that nothing ahead of it blocks the way.
void expectAMessageFromAReachesB(TwoDeviceHarness& harness) {
  const std::string identifier = StringGUID();
  const std::string marker = "marker-" + StringGUID();
  ASSERT_TRUE(sendFromA(harness, identifier, marker));
  EXPECT_TRUE(harness.waitFor(harness.a(), [&] { return !lastCallCodes(*harness.a().client, identifier).empty(); }))
      << harness.logs();
  EXPECT_EQ(lastCallCodes(*harness.a().client, identifier), std::vector<int64_t>{0}) << harness.logs();
  EXPECT_TRUE(harness.waitFor(harness.b(), [&] { return receivedHolding(*harness.b().client, marker) > 0; }))
      << harness.logs();
}


// A push server on loopback that answers one device's hello with a welcome whatever it says,
// then, when told, pushes what it is given regardless of the device's topics: what a server
// turned hostile could do. Its welcome carries a certificate of its own authority for the key of
// the hello, as a real server's does, so that the device's signed requests to the directory are
// answered at once rather than refused and retried on the daemon's re-register timer. Every wait
// is bounded; it ends with the object.
class HostilePushServer {
 public:
  HostilePushServer() {
    auto authorityKey = hvx::crypto::generateCurveKey(hvx::crypto::CurveKeyType::ed25519);
    if (!authorityKey) return;
    authorityKey_ = *authorityKey;
    authorityCertificate_ =
        hvx::tools::makeAuthorityCertificate(authorityKey_.get(), "hostile push CA", kCertificateValidity);
    if (authorityCertificate_.empty()) return;
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HostilePushServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  bool welcomed() const { return welcomed_; }
  size_t pushed() const { return pushed_; }
  // Pushes `count` pushes of `message` on `topic`, numbered from 1.
  void push(std::string topic, hvx::ValueDictionary message, size_t count) {
    topic_ = std::move(topic);
    message_ = std::move(message);
    count_ = count;
    go_ = true;
  }
  // A root's conf/push-server.plist naming this server.
  bool writeRootConfiguration(const std::filesystem::path& root) const {
    std::error_code ec;
    std::filesystem::create_directories(root / "conf", ec);
    std::ofstream out(root / "conf" / "push-server.plist");
    out << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>host</key><string>127.0.0.1</string>"
        << "<key>port</key><integer>" << port_ << "</integer></dict></plist>";
    return static_cast<bool>(out);
  }

 private:
  static constexpr int kPollMs = 100;
  static constexpr int kMaxIdlePolls = 1200;  // two minutes without anything to do
  static constexpr hvx::tools::CertificateValidity kCertificateValidity{0, 24L * 60 * 60};

  // The welcome's certificate: the device's key of its hello, named by `token`; none before a
  // hello or when it cannot be made.
  std::optional<hvx::Data> deviceCertificate(const hvx::Data& token) const {
    auto deviceKey = hvx::crypto::curvePublicKeyFromBytes(hvx::crypto::CurveKeyType::ed25519, devicePublicKey_);
    hvx::tools::X509Certificate issuer = hvx::tools::parseCertificate(authorityCertificate_);
    if (!deviceKey || !issuer) return std::nullopt;
    return hvx::tools::issueLeafCertificate(issuer.get(), authorityKey_.get(), deviceKey->get(),
                                            hvx::crypto::hexString(token), kCertificateValidity);
  }

  bool sendFrame(int fd, const platform::PushServerFrame& frame) {
    std::optional<hvx::Data> bytes = platform::encodePushFrame(platform::pushFrameDictionary(frame));
    if (!bytes) return false;
    size_t at = 0;
    for (int polls = 0; at < bytes->size() && polls < kMaxIdlePolls && !stop_;) {
      const ssize_t sent = ::send(fd, bytes->data() + at, bytes->size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        at += static_cast<size_t>(sent);
        continue;
      }
      pollfd item{fd, POLLOUT, 0};
      polls += ::poll(&item, 1, kPollMs) == 0;
      drain(fd);
    }
    return at == bytes->size();
  }
  // Reads what the device sends, answering its pings so that it keeps the connection; the rest
  // (hello, topics, acknowledgements) is dropped. False once the device has gone or sent what
  // is no frame.
  bool drain(int fd) {
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) return false;
      if (got < 0) break;
      reader_.append(std::span<const uint8_t>(buffer, static_cast<size_t>(got)));
    }
    hvx::ValueDictionary body;
    platform::PushFrameReader::Status status;
    while ((status = reader_.next(body)) == platform::PushFrameReader::Status::frame) {
      std::optional<platform::PushClientFrame> frame = platform::decodePushClientFrame(body);
      if (const auto* ping = frame ? std::get_if<platform::PushPingFrame>(&*frame) : nullptr) pongs_.push_back(ping->id);
      if (const auto* hello = frame ? std::get_if<platform::PushHelloFrame>(&*frame) : nullptr) {
        devicePublicKey_ = hello->publicKey;
      }
    }
    return status != platform::PushFrameReader::Status::malformed;
  }
  bool answerPings(int fd) {
    std::vector<std::optional<int64_t>> due;
    due.swap(pongs_);
    for (const std::optional<int64_t>& id : due) {
      if (!sendFrame(fd, platform::PushPongFrame{id})) return false;
    }
    return true;
  }
  void serve() {
    int polls = 0;
    hvx::UniqueFd device;
    for (; !device && polls < kMaxIdlePolls && !stop_; ++polls) {
      pollfd item{listener_.get(), POLLIN, 0};
      if (::poll(&item, 1, kPollMs) > 0) device.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    if (!device) return;
    if (!sendFrame(device.get(), platform::PushChallengeFrame{platform::PushFrameLimits::kProtocolVersion,
                                                              hvx::Data(platform::PushFrameLimits::kNonceLength, 0x5a)})) {
      return;
    }
    // Whatever the hello says, it is welcome.
    for (polls = 0; devicePublicKey_.empty() && polls < kMaxIdlePolls && !stop_; ++polls) {
      pollfd item{device.get(), POLLIN, 0};
      if (::poll(&item, 1, kPollMs) > 0 && !drain(device.get())) return;
    }
    const hvx::Data token(platform::PushFrameLimits::kTokenLength, 0xe7);
    const std::optional<hvx::Data> certificate = deviceCertificate(token);
    if (!certificate || !sendFrame(device.get(), platform::PushWelcomeFrame{token, *certificate, 4096, 16384})) {
      return;
    }
    welcomed_ = true;
    for (polls = 0; polls < kMaxIdlePolls && !stop_; ++polls) {
      if (go_.exchange(false)) {
        for (size_t id = 1; id <= count_ && !stop_; ++id) {
          if (!sendFrame(device.get(), platform::PushMessageFrame{id, topic_, message_})) return;
          pushed_ = id;
        }
        polls = 0;
      }
      pollfd item{device.get(), POLLIN, 0};
      if (::poll(&item, 1, kPollMs) > 0 && !drain(device.get())) return;
      if (!answerPings(device.get())) return;
    }
  }

  hvx::UniqueFd listener_;
  hvx::crypto::KeyRef authorityKey_;
  hvx::Data authorityCertificate_;
  hvx::Data devicePublicKey_;
  platform::PushFrameReader reader_;
  std::vector<std::optional<int64_t>> pongs_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> welcomed_{false};
  std::atomic<bool> go_{false};
  std::atomic<size_t> pushed_{0};
  std::string topic_;
  hvx::ValueDictionary message_;
  size_t count_ = 0;
};

// The number after `key` in the last line of `process` that holds it; none when none does.
std::optional<int64_t> lastNumberAfter(const hvx::test::ChildProcess& process, const std::string& key) {
  const std::vector<std::string>& lines = process.lines();
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const size_t at = line->find(key);
    if (at == std::string::npos) continue;
    return std::stoll(line->substr(at + key.size()));
  }
  return std::nullopt;
}

class HostilePushProcessTest : public ::testing::Test {
 protected:
  void start(TwoDeviceHarness::Options options = {}) {
    harness_ = std::make_unique<TwoDeviceHarness>(std::move(options));
    ASSERT_TRUE(harness_->start()) << harness_->error() << "\n" << harness_->logs();
    tokenOfB_ = harness_->pushTokenOf(harness_->b());
    ASSERT_TRUE(tokenOfB_);
  }

  std::unique_ptr<TwoDeviceHarness> harness_;
  std::optional<hvx::Data> tokenOfB_;
};

}  // namespace

// Kept unacknowledged, such pushes stayed in the server's store for B and came again at every
// connection, until the store refused everything else for B.
TEST_F(HostilePushProcessTest, AFloodOfPushesWithAnInventedCommandNeitherFillsTheStoreNorBlocksThePeer) {
  start();
  TwoDeviceHarness& harness = *harness_;
  constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(harness.pushes().inject(*tokenOfB_, hvx::e2e::kMessagingService,
                                        {{"c", Value(kInventedCommand)}, {"sP", Value("mailto:nobody@example.com")},
                                         {"n", Value(int64_t{i})}}))
        << "push " << i << " was refused: B's store is full\n"
        << harness.logs();
  }
  // Nothing B's daemon is setting up takes them: each is acknowledged, and the store drains.
  EXPECT_TRUE(harness.waitFor(harness.b(), [&] { return harness.pushes().storedMessages(tokenOfB_).empty(); }))
      << harness.pushes().storedMessages(tokenOfB_).size() << " still stored\n"
      << harness.logs();
  EXPECT_EQ(logLinesWith(harness.b(), "kept unacknowledged"), 0u) << harness.logs();

  expectAMessageFromAReachesB(harness);
  EXPECT_TRUE(harness.pushes().storedMessages(tokenOfB_).empty()) << harness.logs();
}

// A push without encryption names any sender it likes in "sP"; on the messaging service every
// message is sealed, so one in the clear is nobody's.
TEST_F(HostilePushProcessTest, APlaintextPushClaimingThePeersHandleIsNotDelivered) {
  start();
  TwoDeviceHarness& harness = *harness_;
  const std::optional<hvx::Data> tokenOfA = harness.pushTokenOf(harness.a());
  ASSERT_TRUE(tokenOfA);
  const std::string forged = "forged-" + StringGUID();
  const std::optional<hvx::Data> payload =
      QJEncodeDictionary({{kPayloadKey, Value(hvx::Data(forged.begin(), forged.end()))}, {"text", Value(forged)}});
  ASSERT_TRUE(payload);
  for (const std::optional<std::string>& encryption : {std::optional<std::string>(), std::optional<std::string>("none")}) {
    ValueDictionary push{{"c", Value(kMessageCommand)},
                         {"U", Value(hvx::Data(16, encryption ? 0x52 : 0x51))},
                         {"sP", Value(harness.a().uri())},
                         {"tP", Value(harness.b().uri())},
                         {"t", Value(*tokenOfA)},
                         {"P", Value(*payload)}};
    if (encryption) push.set("E", Value(*encryption));
    ASSERT_TRUE(harness.pushes().inject(*tokenOfB_, hvx::e2e::kMessagingService, std::move(push)));
  }
  EXPECT_TRUE(harness.waitFor(harness.b(), [&] { return logLinesWith(harness.b(), "Plaintext message on") >= 2; }))
      << harness.logs();

  // A real message after them arrives; the forged ones never did.
  expectAMessageFromAReachesB(harness);
  EXPECT_EQ(receivedHolding(*harness.b().client, forged), 0u) << harness.logs();
  EXPECT_TRUE(harness.pushes().storedMessages(tokenOfB_).empty()) << "dropped, not kept\n" << harness.logs();
}

// With a server maximum of 1000 bytes no payload fits a message: the sealed message goes as an
// attachment, and its pointer does not fit either. It used to go as an attachment too, and its
// pointer again, without end.
TEST_F(HostilePushProcessTest, ASendThatCannotFitTheServersMessageSizeFailsOnceWithoutAnAttachmentLoop) {
  TwoDeviceHarness::Options options;
  options.pushServerArguments = {"--max-message-size", "1000"};
  start(std::move(options));
  TwoDeviceHarness& harness = *harness_;
  const auto uploads = [&] {
    const ValueDictionary body = harness.directory().admin().post("/admin/attachments", {}).body;
    const Value* count = body.find("uploads");
    return count ? count->as<int64_t>().value_or(-1) : -1;
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const std::string identifier = StringGUID();
    ASSERT_TRUE(sendFromA(harness, identifier, "small message " + std::to_string(round)));
    EXPECT_TRUE(harness.waitFor(harness.a(), [&] { return !lastCallCodes(*harness.a().client, identifier).empty(); }))
        << harness.logs();
    EXPECT_EQ(lastCallCodes(*harness.a().client, identifier), std::vector<int64_t>{kTooLargeCode}) << harness.logs();
    // One upload per send (the message itself); its pointer was never uploaded in its turn.
    EXPECT_EQ(uploads(), round) << harness.logs();
  }
  EXPECT_LE(logLinesWith(harness.a(), "sending as an attachment message"), 2u) << harness.logs();
}

// While the messaging account registers (the directory holds its answer) its topic is being set
// up, so pushes on it wait for it. A server that pushes 256 of about 1 MiB each then has the
// daemon hold at most the bound in bytes, as its state dump says; before, it held all 256.
TEST(HostilePushServerProcessTest, PushesWaitingForATopicBeingSetUpHoldNoMoreThanTheirByteBound) {
  using hvx::test::linesWith;
  constexpr uint64_t kBound = uint64_t{4} << 20;
  constexpr size_t kPushes = 256;
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  const auto account = directory.addAccount("held@example.com", "secret-held-canary-71");
  ASSERT_TRUE(account);
  HostilePushServer server;
  ASSERT_NE(server.port(), 0);

  hvx::test::TemporaryDirectory scratch("hvx-e2e-hostile");
  ASSERT_FALSE(scratch.path().empty());
  const std::filesystem::path root = scratch.path() / "root";
  hvx::e2e::grantClientEntitlements(root, {hvx::e2e::kMessagingService});
  ASSERT_TRUE(directory.writeRootConfiguration(root));
  ASSERT_TRUE(server.writeRootConfiguration(root));
  std::ofstream(root / "conf" / "account-service.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>reachable</key><false/></dict></plist>";
  const hvx::test::StoredVexloAccount stored{hvx::e2e::kMessagingService, "E2E-held", "held@example.com",
                                             {"held@example.com"}};
  hvx::test::writeStoredAccount(root, stored, account->profileID);
  ASSERT_TRUE(hvx::test::storeAccountToken(root, stored.login, *account));
  ASSERT_TRUE(directory.setFault({{"key", "id-register"}, {"hold", true}}));

  hvx::test::HalvixdDaemon daemon(root);
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.held", hvx::e2e::kMessagingService);
  ASSERT_TRUE(client);
  EXPECT_TRUE(hvx::e2e::waitForDaemonAndClient(daemon, *client, [&] {
    return hvx::test::directoryRequestsWithKey(directory, "id-register") >= 1 &&
           linesWith(daemon.process(), "Push topics still being set up") > 0;
  })) << daemon.process().output();
  ASSERT_TRUE(server.welcomed());

  const hvx::Data body(platform::PushFrameLimits::kMaxBodyLength - 1024, 0x48);
  server.push(hvx::e2e::kMessagingService, {{"c", Value(kMessageCommand)}, {"P", Value(body)}}, kPushes);
  EXPECT_TRUE(daemon.process().waitUntil([&] {
    return linesWith(daemon.process(), "has no listener yet; kept unacknowledged") >= kPushes;
  })) << server.pushed() << " pushed\n" << daemon.process().output();
  EXPECT_GT(linesWith(daemon.process(), "Too many pushes wait for a listener"), 0u) << daemon.process().output();

  daemon.process().deliver(SIGRTMIN + 1);
  EXPECT_TRUE(daemon.process().waitUntil([&] { return linesWith(daemon.process(), "held bytes ") > 0; }))
      << daemon.process().output();
  const std::optional<int64_t> heldBytes = lastNumberAfter(daemon.process(), "held bytes ");
  const std::optional<int64_t> heldPushes = lastNumberAfter(daemon.process(), "listeners, ");
  ASSERT_TRUE(heldBytes && heldPushes) << daemon.process().output();
  EXPECT_GT(*heldBytes, 0);
  EXPECT_LE(static_cast<uint64_t>(*heldBytes), kBound);
  EXPECT_GE(*heldPushes, 1);
  EXPECT_LT(static_cast<size_t>(*heldPushes), kPushes);

  client.reset();
  directory.clearFaults();
  directory.releaseHeld();
}
