/*
 * Drives HVXUTunControlChannel over a Unix stream socket pair: the channel owns one end, the test
 * reads and writes raw frames on the other, and what the channel reports is collected in reports_.
 * The base fixture plugs in fake encryption controllers, so protected bodies can be predicted byte
 * by byte. The derived fixture uses generated identities and a message hash store instead, with a
 * second channel sealing the frames that the first one must open. Work runs on queues that the
 * test engine steps, so tests pump between writing and checking. Bytes move only once a socket has
 * been handed over, through adopt or useSocketWithFirstMessage.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/encryption/inert/InertEncryptionController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "platform/crypto/Cryptone.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using ChannelTestBytes = std::vector<uint8_t>;

// One call of the channel's report callback. A set message is a delivery, even when it holds no
// bytes; an unset one means the flags carry the news.
struct ChannelTestReport {
  std::optional<ChannelTestBytes> message;
  bool resetAll = false;
  bool decryptionFailed = false;
  bool corruption = false;
};

// Puts the length in front as two bytes, high byte first: a 300-byte body starts with 0x01, 0x2C.
// Bodies must stay within 65535 bytes, since higher length bits are cut off.
ChannelTestBytes channelTestFrame(const ChannelTestBytes& body) {
  ChannelTestBytes out{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Records the types and priorities it is asked with; type 2 passes the data, type 1 refuses
// empty data and otherwise prefixes (or strips) one 0xEE byte.
class ChannelTestEncryption final : public hvx::encryption::InertEncryptionController {
 public:
  std::vector<int64_t> types;
  std::vector<int64_t> priorities;
  std::optional<hvx::Data> encryptMessageDataToTokenTypeDeviceIDPriorityError(const hvx::Data& data,
                                                                              const std::optional<hvx::Data>&,
                                                                              int64_t* type,
                                                                              const std::optional<std::string>&,
                                                                              int64_t priority, int64_t* error) override {
    types.push_back(*type);
    priorities.push_back(priority);
    return answer(data, *type, true, error);
  }
  std::optional<hvx::Data> decryptMessageDataFromTokenTypeDeviceIDPriorityError(const hvx::Data& data,
                                                                                const std::optional<hvx::Data>&,
                                                                                int64_t type,
                                                                                const std::optional<std::string>&,
                                                                                int64_t priority,
                                                                                int64_t* error) override {
    types.push_back(type);
    priorities.push_back(priority);
    return answer(data, type, false, error);
  }

 private:
  static std::optional<hvx::Data> answer(const hvx::Data& data, int64_t type, bool seal, int64_t* error) {
    // Passes even empty data, before the check below. That is why an empty frame is delivered
    // under type 2 and refused under type 1.
    if (type == 2) return data;
    // An empty input is refused in both directions, a missing prefix only when stripping: {0xEE,
    // 5} opens to {5}, while {0x11, 1} fails.
    if (data.empty() || (!seal && data[0] != 0xEE)) {
      *error = 7;
      return std::nullopt;
    }
    hvx::Data out = data;
    if (seal) {
      out.insert(out.begin(), 0xEE);
    } else {
      out.erase(out.begin());
    }
    return out;
  }
};

// The daemon's discipline for the public-key forms: the work runs on the encryption queue while
// the caller waits (a wait the transport thread may not make).
class ChannelTestQueuedEncryption final : public hvx::encryption::InertEncryptionController {
 public:
  std::optional<hvx::Data> encryptMessageDataToTokenTypeDeviceIDPriorityError(const hvx::Data& data,
                                                                              const std::optional<hvx::Data>&,
                                                                              int64_t*, const std::optional<std::string>&,
                                                                              int64_t, int64_t*) override {
    // The prefix is written on the calling thread and the body on the queue, so a result with both
    // shows that the queued work ran before the return.
    hvx::Data out{0xEE};
    onQueueWaiting([&] { out.insert(out.end(), data.begin(), data.end()); });
    return out;
  }
  std::optional<hvx::Data> decryptMessageDataFromTokenTypeDeviceIDPriorityError(const hvx::Data& data,
                                                                                const std::optional<hvx::Data>&, int64_t,
                                                                                const std::optional<std::string>&,
                                                                                int64_t, int64_t* error) override {
    std::optional<hvx::Data> out;
    // Capturing locals by reference works because onQueueWaiting returns only after the work has
    // run.
    onQueueWaiting([&] {
      if (!data.empty() && data[0] == 0xEE) out = hvx::Data(data.begin() + 1, data.end());
    });
    if (!out) *error = 7;
    return out;
  }
  // Runs the block on the same serial queue that the two methods above wait for. A channel that
  // makes its calls from inside such a block finds the queue current and never waits.
  void performBlockPriority(Block block, int64_t) override { queue.async(std::move(block)); }
  platform::Queue queue = platform::Queue::serial("test.control-channel.encryption-300");
  int waitsOnTheTransportThread = 0;

 private:
  // Runs work on the encryption queue and returns when it is done, counting calls made from the
  // transport thread. The count is taken before the queue check, so it records the caller's thread
  // whichever branch follows.
  void onQueueWaiting(const std::function<void()>& work) {
    if (platform::transportQueue().isCurrent()) ++waitsOnTheTransportThread;
    // Already on the queue: a sync onto the serial queue from itself would wait for its own end,
    // so the work runs in place.
    if (queue.isCurrent()) {
      work();
    } else {
      queue.sync([&] { work(); });
    }
  }
};

// Owns the socket pair, the fake encryption controller and the collected reports for one channel.
// The table-driven tests call TearDown and SetUp themselves to get a fresh pair and channel for
// each case; reports_ is not reset by either, so they clear it too.
class UTunControlChannelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.setTestBodyQueue(platform::transportQueue());  // the tunnel's queue
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    local_ = pair[0];
    peer_ = pair[1];
    encryption_ = std::make_shared<ChannelTestEncryption>();
  }
  void TearDown() override {
    // The report callback holds a plain pointer to the fixture, so the channel is stopped before
    // it is let go.
    if (channel_) channel_->invalidate();
    channel_.reset();
    if (peer_ >= 0) ::close(peer_);
  }

  // Builds a channel whose reports land in reports_. Only dependencies the caller left unset are
  // filled in, so a test can bring its own encryption controller. With disabled set, bodies travel
  // as they are and the controller plays no part in the expected bytes.
  std::shared_ptr<HVXUTunControlChannel> makeChannel(std::optional<std::string> deviceUniqueID, bool disabled,
                                                     HVXUTunControlChannel::Dependencies deps = {}) {
    if (!deps.encryptionController) deps.encryptionController = encryption_;
    if (!deps.refreshDependents) deps.refreshDependents = [this] { ++refreshes_; };
    auto channel = HVXUTunControlChannel::create(
        std::move(deviceUniqueID), "cbuuid-1",
        [this](const std::optional<ChannelTestBytes>& message, bool resetAll, bool failed, bool corrupt) {
          reports_.push_back({message, resetAll, failed, corrupt});
        },
        std::move(deps));
    channel->disableEncryption = disabled;
    return channel;
  }

  // Gives local_ to the channel, with an optional first message to send. It works once per SetUp;
  // a later socket needs a new pair and a direct call of useSocketWithFirstMessage.
  void adopt(const std::optional<ChannelTestBytes>& hello = std::nullopt) {
    channel_->useSocketWithFirstMessage(local_, hello);
    local_ = -1;  // the channel's now
  }
  void pump() {
    // One run may leave work that was queued while it ran, such as a report that goes through main
    // and back, so several runs follow each other.
    for (int i = 0; i < 8; ++i) engine_.runReady();
  }
  void peerWrite(const ChannelTestBytes& bytes) {
    // MSG_NOSIGNAL turns a write to a closed end into a failed assertion instead of a SIGPIPE that
    // would end the test program.
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Pumps first so that pending sends reach the socket, then drains it. The socket is
  // non-blocking, so the loop ends when nothing is left or the other end has closed; frames come
  // back joined, with their length bytes.
  ChannelTestBytes peerRead() {
    pump();
    ChannelTestBytes out;
    uint8_t chunk[4096];
    for (ssize_t n; (n = ::recv(peer_, chunk, sizeof(chunk), 0)) > 0;) out.insert(out.end(), chunk, chunk + n);
    return out;
  }
  std::vector<ChannelTestBytes> deliveredMessages() const {
    std::vector<ChannelTestBytes> out;
    for (const auto& r : reports_) {
      // Tests the optional, not its size, so a delivered empty message is kept as an empty vector.
      if (r.message) out.push_back(*r.message);
    }
    return out;
  }

  // Declared first and therefore destroyed last, after the channel and the controller that ran on
  // its queues.
  platform::TestEngine engine_;
  int local_ = -1;
  int peer_ = -1;
  std::shared_ptr<ChannelTestEncryption> encryption_;
  std::shared_ptr<HVXUTunControlChannel> channel_;
  std::vector<ChannelTestReport> reports_;
  int refreshes_ = 0;
};

}  // namespace

TEST_F(UTunControlChannelFixture, FramesAreSplitWhateverTheReadsCut) {
  struct Case {
    const char* name;
    std::vector<ChannelTestBytes> reads;
    std::vector<ChannelTestBytes> delivered;
  };
  // The bytes are 0, 3, 1, 2, 3, 0, 1, 4: the second length begins right behind the first body.
  const ChannelTestBytes two = [] {
    auto a = channelTestFrame({1, 2, 3});
    auto b = channelTestFrame({4});
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }();
  // In the split-length case the first read brings only the high length byte 0; the next supplies
  // the low byte 2, and then 9 and 8 are the body.
  const std::vector<Case> cases{
      {"two messages in one read", {two}, {{1, 2, 3}, {4}}},
      {"split frame", {{0, 3, 1}, {2, 3}}, {{1, 2, 3}}},
      {"split length", {{0}, {2, 9, 8}}, {{9, 8}}},
      {"empty frame", {{0, 0}}, {{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    reports_.clear();
    SetUp();
    channel_ = makeChannel("DEVICE-1", true);
    channel_->checksumEnabled = true;  // two-read frames are no corruption here
    adopt();
    for (const auto& read : c.reads) {
      peerWrite(read);
      // Pumping after each write makes the channel read each piece by itself. Without it the
      // stream would join the pieces and the cuts would not be tested.
      pump();
    }
    EXPECT_EQ(deliveredMessages(), c.delivered);
  }
}

// The fake controller records the type the channel asks with, so the test ties the device's unique
// ID to the protection type. Under type 2 the zero-length body comes back as an empty message;
// under type 1 the controller refuses it and a reset with a decryption failure is reported.
TEST_F(UTunControlChannelFixture, EmptyFrameByProtectionMode) {
  struct Case {
    const char* name;
    std::optional<std::string> deviceUniqueID;
    bool delivered;
    int64_t type;
  };
  const std::vector<Case> cases{
      {"default paired, type 2", std::string(HVXDeviceDefaultPairedDeviceUniqueID), true, 2},
      {"other device without unique ID, type 2", std::nullopt, true, 2},
      {"other device with unique ID, type 1", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    reports_.clear();
    SetUp();
    channel_ = makeChannel(c.deviceUniqueID, false);
    adopt();
    peerWrite({0, 0});
    pump();
    // Comparing the whole list also proves that the controller was asked exactly once, even for a
    // frame without a body.
    ASSERT_EQ(encryption_->types, std::vector<int64_t>{c.type});
    EXPECT_EQ(encryption_->priorities, std::vector<int64_t>{300});
    ASSERT_EQ(reports_.size(), 1u);
    if (c.delivered) {
      EXPECT_EQ(reports_[0].message, std::optional<ChannelTestBytes>(ChannelTestBytes{}));
    } else {
      EXPECT_FALSE(reports_[0].message);
      EXPECT_TRUE(reports_[0].resetAll);
      EXPECT_TRUE(reports_[0].decryptionFailed);
    }
  }
}

// A cloud-paired device's bodies are protected and unprotected on the encryption queue, never
// with the transport thread waiting; what comes back is taken in order, and what was under way
// for a cleared channel or an earlier socket is dropped.
TEST_F(UTunControlChannelFixture, CloudPairedProtectionRunsOnTheEncryptionQueueInOrder) {
  auto queued = std::make_shared<ChannelTestQueuedEncryption>();
  HVXUTunControlChannel::Dependencies deps;
  deps.encryptionController = queued;
  channel_ = makeChannel("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", false, deps);
  adopt();
  // The controller strips 0xEE from each body, so the three frames should arrive as {1}, {2} and
  // {3}, in that order although each one went through the queue.
  for (uint8_t n : {1, 2, 3}) peerWrite(channelTestFrame({0xEE, n}));
  pump();
  EXPECT_EQ(deliveredMessages(), (std::vector<ChannelTestBytes>{{1}, {2}, {3}}));
  // Nothing is pumped between the three sends. Message 4 is already with the encryption queue when
  // priority message 5 arrives, so 5 can overtake only 6.
  channel_->sendMessage(ChannelTestBytes{4});
  channel_->sendPriorityMessage(ChannelTestBytes{5});
  channel_->sendMessage(ChannelTestBytes{6});
  const ChannelTestBytes expected = [] {
    ChannelTestBytes out;
    for (const auto& body : {ChannelTestBytes{0xEE, 4}, ChannelTestBytes{0xEE, 5}, ChannelTestBytes{0xEE, 6}}) {
      const ChannelTestBytes frame = channelTestFrame(body);
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  }();
  EXPECT_EQ(peerRead(), expected) << "the normal message already being protected goes first";

  peerWrite(channelTestFrame({0xEE, 7}));
  // Called directly instead of pumping, so that the clear below falls between the request and its
  // answer.
  channel_->handleReadable();  // read: its unprotection is asked for, not yet answered
  channel_->clearChannel();
  pump();
  EXPECT_EQ(deliveredMessages().size(), 3u) << "a cleared channel reports nothing of before";
  // Covers the whole test: neither the receiving nor the sending path made the transport thread
  // wait for the queue.
  EXPECT_EQ(queued->waitsOnTheTransportThread, 0);
}

TEST_F(UTunControlChannelFixture, UnprotectFailuresAreReportedOnceThroughMainAndBack) {
  channel_ = makeChannel("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", false);
  adopt();
  // The body lacks the 0xEE prefix, so the fake controller refuses it. The stream becomes two such
  // frames followed by {0xEE, 5}.
  ChannelTestBytes bad = channelTestFrame({0x11, 1});
  auto again = bad;
  bad.insert(bad.end(), again.begin(), again.end());
  auto good = channelTestFrame({0xEE, 5});
  bad.insert(bad.end(), good.begin(), good.end());
  peerWrite(bad);
  engine_.runReady();
  // The good frame after two bad ones still arrives; the failure report waits for the round trip.
  pump();
  // Two refused frames give one failure report, and it comes after the message {5} because of its
  // longer way.
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[0].message, std::optional<ChannelTestBytes>(ChannelTestBytes{5}));
  EXPECT_FALSE(reports_[1].message);
  EXPECT_TRUE(reports_[1].resetAll && reports_[1].decryptionFailed && !reports_[1].corruption);
}

// One frame of body 1, 2, 3 arrives in three reads: its length, one byte, then two bytes. With
// checksums off this is reported as corruption once, with checksums on not at all; the message is
// delivered in both cases.
TEST_F(UTunControlChannelFixture, CorruptionHeuristicWithoutChecksums) {
  for (bool checksums : {false, true}) {
    SCOPED_TRACE(checksums ? "checksums on" : "checksums off");
    TearDown();
    reports_.clear();
    SetUp();
    channel_ = makeChannel("DEVICE-1", true);
    channel_->checksumEnabled = checksums;
    adopt();
    for (const ChannelTestBytes& read : {ChannelTestBytes{0, 3}, ChannelTestBytes{1}, ChannelTestBytes{2, 3}}) {
      peerWrite(read);
      pump();
    }
    size_t corruptions = 0;
    for (const auto& r : reports_) corruptions += r.corruption ? 1 : 0;
    EXPECT_EQ(corruptions, checksums ? 0u : 1u);
    EXPECT_EQ(deliveredMessages(), std::vector<ChannelTestBytes>{ChannelTestBytes({1, 2, 3})});
  }
}

TEST_F(UTunControlChannelFixture, HelloGoesFirstThenPriorityThenNormal) {
  channel_ = makeChannel("DEVICE-1", true);
  // All three messages are queued before there is a socket. The first message given with the
  // socket still goes ahead of them, and the priority message passes the two normal ones, which
  // keep their own order.
  channel_->sendMessage(ChannelTestBytes{'n', '1'});
  channel_->sendMessage(ChannelTestBytes{'n', '2'});
  channel_->sendPriorityMessage(ChannelTestBytes{'p'});
  adopt(ChannelTestBytes{'h'});
  ChannelTestBytes expected;
  for (const ChannelTestBytes& m : {ChannelTestBytes{'h'}, ChannelTestBytes{'p'}, ChannelTestBytes{'n', '1'},
                                    ChannelTestBytes{'n', '2'}}) {
    auto f = channelTestFrame(m);
    expected.insert(expected.end(), f.begin(), f.end());
  }
  EXPECT_EQ(peerRead(), expected);
  EXPECT_EQ(channel_->normalQueueCountForTesting(), 0u);
  // With both queues drained, the channel has suspended its send side.
  EXPECT_TRUE(channel_->sendSuspendedForTesting());
}

TEST_F(UTunControlChannelFixture, PeerClosingReportsResetAll) {
  channel_ = makeChannel("DEVICE-1", true);
  adopt();
  ::close(peer_);
  // Keeps TearDown from closing the same descriptor number a second time.
  peer_ = -1;
  pump();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_FALSE(reports_[0].message);
  EXPECT_TRUE(reports_[0].resetAll);
  EXPECT_FALSE(reports_[0].decryptionFailed);
  // The channel has also let go of its own end, not just reported the loss.
  EXPECT_EQ(channel_->socketForTesting(), -1);
}

// Two channels of the default paired device with the identities the test made.
class UTunControlChannelProtectedFixture : public UTunControlChannelFixture {
 protected:
  void SetUp() override {
    UTunControlChannelFixture::SetUp();
    CRNError error;
    local_id_ = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, &error);
    peer_id_ = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, &error);
    ASSERT_TRUE(local_id_ && peer_id_);
    // Both the local channel and the sealer use this one store, each with its own hash identity.
    store_ = HVXMessageHashStore::open(directory_.path() / "hashes.db");
    ASSERT_TRUE(store_);
  }
  // Leaves the encryption controller and the refresh callback unset, so makeChannel fills in the
  // fixture's. A null identity is allowed and is how a test takes hashing away.
  HVXUTunControlChannel::Dependencies deps(std::shared_ptr<CRNFullIdentity> hashIdentity) {
    HVXUTunControlChannel::Dependencies d;
    d.hashStore = store_;
    d.hashIdentity = [hashIdentity] { return hashIdentity; };
    return d;
  }
  // A channel on the peer's side that protects what the test sends to the local channel.
  std::shared_ptr<HVXUTunControlChannel> peerSealer() {
    // This channel reports into the same reports_ as the local one, so it has to be invalidated
    // before its socket closes or its reset would be counted there.
    auto sealer = makeChannel(std::string(HVXDeviceDefaultPairedDeviceUniqueID), false, deps(peer_id_));
    CRNError error;
    sealer->setDefaultPairedDeviceIdentities(peer_id_, CRNPublicIdentityCopyFromPrivate(local_id_, &error));
    return sealer;
  }
  // The mirror image of peerSealer: own private identity local_id_, the other side's public half
  // from peer_id_. The two must match crosswise for a sealed frame to open.
  void protectLocal() {
    channel_ = makeChannel(std::string(HVXDeviceDefaultPairedDeviceUniqueID), false, deps(local_id_));
    CRNError error;
    channel_->setDefaultPairedDeviceIdentities(local_id_, CRNPublicIdentityCopyFromPrivate(peer_id_, &error));
  }
  // The bytes `sealer` frames for `message`, read through a socket pair of its own.
  ChannelTestBytes sealedFrame(const std::shared_ptr<HVXUTunControlChannel>& sealer, const ChannelTestBytes& message) {
    // The checks here are EXPECT, since the fatal ASSERT forms cannot be used in a function that
    // returns a value.
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    // Set before the socket is handed over, because the first message is sent as soon as there is
    // one and would otherwise leave unprotected.
    sealer->isDefaultPairedDeviceEncrypting = true;
    sealer->useSocketWithFirstMessage(pair[0], message);
    pump();
    // Larger than the biggest possible frame, 2 + 65535 = 65537 bytes, so a frame is never cut by
    // the buffer.
    ChannelTestBytes out(70000);
    const ssize_t n = ::recv(pair[1], out.data(), out.size(), 0);
    sealer->invalidate();  // its reports are not the local channel's
    ::close(pair[1]);
    // A failed read yields an empty frame, which the callers' later checks then show.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  // Declared before store_, so the directory outlives the fixture's hold on the database inside
  // it.
  hvx::test::TemporaryDirectory directory_{"hvx-control-channel"};
  std::shared_ptr<CRNFullIdentity> local_id_;
  std::shared_ptr<CRNFullIdentity> peer_id_;
  std::shared_ptr<HVXMessageHashStore> store_;
};

TEST_F(UTunControlChannelProtectedFixture, ProtectedBodiesCarryNoPlaintextAndReplaysArriveEmpty) {
  auto sealer = peerSealer();
  const ChannelTestBytes marker{'P', 'L', 'A', 'I', 'N', 'T', 'E', 'X', 'T'};
  const ChannelTestBytes frame = sealedFrame(sealer, marker);
  // More than the length bytes and the text must be there, as protection adds data of its own.
  ASSERT_GT(frame.size(), marker.size() + 2);
  EXPECT_EQ(std::search(frame.begin(), frame.end(), marker.begin(), marker.end()), frame.end());

  protectLocal();
  channel_->isDefaultPairedDeviceEncrypting = true;
  channel_->checksumEnabled = true;
  adopt();
  peerWrite(frame);
  pump();
  peerWrite(frame);  // the same body again: a replay
  pump();
  // The replay is not a failure: it arrives as a message without bytes, and the channel keeps its
  // socket.
  EXPECT_EQ(deliveredMessages(), (std::vector<ChannelTestBytes>{marker, ChannelTestBytes{}}));
  sealer->invalidate();
}

TEST_F(UTunControlChannelProtectedFixture, RefusedBodyIsVerifiedAgainWhenResent) {
  auto sealer = peerSealer();
  const ChannelTestBytes frame = sealedFrame(sealer, {'x', 'y'});
  protectLocal();
  channel_->isDefaultPairedDeviceEncrypting = true;
  channel_->checksumEnabled = true;
  // Without the peer's identity the first copy cannot be verified.
  CRNError error;
  // A valid identity, but not the one that sealed the frame, so verification fails although
  // everything else is in order.
  auto stranger = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, &error);
  channel_->setDefaultPairedDeviceIdentities(local_id_, CRNPublicIdentityCopyFromPrivate(stranger, &error));
  adopt();
  peerWrite(frame);
  pump();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_TRUE(reports_[0].decryptionFailed);
  // The failure took the socket off; on the next one, with the right identity, the same bytes
  // open: the failed copy left no hash behind.
  channel_->setDefaultPairedDeviceIdentities(local_id_, CRNPublicIdentityCopyFromPrivate(peer_id_, &error));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  ::close(peer_);
  peer_ = pair[1];
  // Not adopt, since local_ was given away with the first socket.
  channel_->useSocketWithFirstMessage(pair[0], std::nullopt);
  peerWrite(frame);
  pump();
  // Had the refused copy left its hash, this one would count as a replay and arrive empty instead
  // of as x, y.
  EXPECT_EQ(deliveredMessages(), std::vector<ChannelTestBytes>{ChannelTestBytes({'x', 'y'})});
  sealer->invalidate();
}

TEST_F(UTunControlChannelProtectedFixture, MissingHashIsAnUnprotectFailure) {
  auto sealer = peerSealer();
  const ChannelTestBytes frame = sealedFrame(sealer, {'z'});
  // The pairing identities set below are the right ones; only the hash identity is missing. The
  // failure therefore comes from the hash step, and the body is withheld rather than delivered
  // unchecked against replays.
  channel_ = makeChannel(std::string(HVXDeviceDefaultPairedDeviceUniqueID), false, deps(nullptr));
  CRNError error;
  channel_->setDefaultPairedDeviceIdentities(local_id_, CRNPublicIdentityCopyFromPrivate(peer_id_, &error));
  channel_->isDefaultPairedDeviceEncrypting = true;
  channel_->checksumEnabled = true;
  adopt();
  peerWrite(frame);
  pump();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_FALSE(reports_[0].message);
  EXPECT_TRUE(reports_[0].decryptionFailed);
  sealer->invalidate();
}

TEST_F(UTunControlChannelProtectedFixture, BetweenPairingAndProtectionOnlyPriorityMessagesLeave) {
  channel_ = makeChannel(std::string(HVXDeviceDefaultPairedDeviceUniqueID), false, deps(local_id_));
  adopt();
  // The pairing arrives while the socket is up: identities set, normal messages held.
  CRNError error;
  channel_->setDefaultPairedDeviceIdentities(local_id_, CRNPublicIdentityCopyFromPrivate(peer_id_, &error));
  // Paired here but not yet encrypting: this is the state in which normal messages are held back.
  channel_->isDefaultPairedDevicePairedLocally = true;
  channel_->sendMessage(ChannelTestBytes{'n'});
  channel_->sendPriorityMessage(ChannelTestBytes{11, 1});
  // Not yet protecting: priority messages go out through the encryption controller with type 2.
  EXPECT_EQ(peerRead(), channelTestFrame({11, 1}));
  // The normal message was sent first, yet it stays queued while the priority one goes out.
  EXPECT_EQ(channel_->normalQueueCountForTesting(), 1u);
  EXPECT_TRUE(channel_->sendSuspendedForTesting());
  // Once protecting, the next socket carries the held message, protected.
  channel_->encryptControlChannelForDefaultPairedDevice();
  ASSERT_EQ(reports_.size(), 1u);
  // The switch to protection is announced by a report without reset-all, unlike a lost socket.
  EXPECT_FALSE(reports_[0].resetAll);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  ::close(peer_);
  peer_ = pair[1];
  channel_->useSocketWithFirstMessage(pair[0], std::nullopt);
  const ChannelTestBytes wire = peerRead();
  ASSERT_GT(wire.size(), 3u);
  // The length bytes account for everything read, so exactly one frame left. For example, a
  // 100-byte body would make 102 bytes on the wire.
  EXPECT_EQ(wire.size(), 2 + ((size_t{wire[0]} << 8) | wire[1]));
  EXPECT_NE(wire, channelTestFrame({'n'}));
  EXPECT_EQ(channel_->normalQueueCountForTesting(), 0u);
}

TEST_F(UTunControlChannelProtectedFixture, ProtectionFailureKeepsThePriorityMessageQueued) {
  protectLocal();
  channel_->isDefaultPairedDeviceEncrypting = true;
  adopt();
  pump();
  channel_->sendPriorityMessage(ChannelTestBytes{});  // an empty message cannot be signed
  pump();
  // The message is taken off the queue only when it could be protected, so a failure does not lose
  // it.
  EXPECT_EQ(channel_->priorityQueueCountForTesting(), 1u);
  EXPECT_EQ(refreshes_, 1);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_TRUE(reports_[0].resetAll);
  // The sending side failed, so the channel asks for a reset without calling it a decryption
  // failure.
  EXPECT_FALSE(reports_[0].decryptionFailed);
}

// A first message that could not be protected waits at the head; the next socket's first message
// takes its place rather than queueing behind it, so restarts do not pile up old Hellos.
TEST_F(UTunControlChannelProtectedFixture, UnsentFirstMessageIsReplacedByTheNextSocketsOne) {
  protectLocal();
  channel_->isDefaultPairedDeviceEncrypting = true;
  adopt(ChannelTestBytes{});  // an empty message cannot be signed
  pump();
  ASSERT_EQ(channel_->priorityQueueCountForTesting(), 1u);
  for (int restart = 0; restart < 3; ++restart) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    // Each new first message is empty too, so it fails like the one before and again stays at the
    // head. If it were added instead of replacing the old one, the count would grow to 2, 3 and 4.
    channel_->useSocketWithFirstMessage(pair[0], ChannelTestBytes{});
    pump();
    EXPECT_EQ(channel_->priorityQueueCountForTesting(), 1u) << "restart " << restart;
    ::close(pair[1]);
  }
}
