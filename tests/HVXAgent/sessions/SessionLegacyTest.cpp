// Two legacy sessions in one process over two loopback engines: the INVITATION and ACCEPT handed
// across, the key material of both keying both transforms, frames from one client socket to the
// other, the frame checks on receipt, the send sequence, and audio and muting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/sessions/connection/_HVXSessionConnection.h"
#include "HVXAgent/tunnel/SessionPacketTransform.h"
#include "platform/conference/LoopbackConfluo.h"
#include "platform/weaklink/WeakLinkRegistry.h"
#include "tests/HVXAgent/sessions/SessionFlowFixture.h"

namespace {

using LegacySession = hvx::sessions::HVXDSession;
using hvx::sessions::testing::flowDestination;
using hvx::sessions::testing::kFlowPeerToken;

// The account registered under this service in SetUp makes outgoing sessions legacy; startPair
// asserts that before it relies on it.
constexpr const char* kLegacyTestService = "com.vexlo.private.ferrix.screensharing";
constexpr const char* kLegacyTestAccount = "SHARING";

// The real transform, with the sequence numbers it is asked to send under and a fault to inject.
class LegacyTestTransform final : public HVXSessionPacketTransform {
 public:
  // Takes over the real transform but shares the sequence list and the fault with the factory, so
  // a test can read and set them after a session owns the transform.
  LegacyTestTransform(std::unique_ptr<HVXSessionPacketTransform> real, std::shared_ptr<std::vector<uint16_t>> sent,
                      std::shared_ptr<int32_t> fault)
      : real_(std::move(real)), sent_(std::move(sent)), fault_(std::move(fault)) {}
  // Passed straight through and never made to fail, so a fault set by a test touches frames only,
  // not the keying of a session.
  int32_t setUp(std::span<const uint8_t> key, bool initiator, uint32_t a, uint16_t b, uint32_t c, uint16_t d,
                bool v) override {
    return real_->setUp(key, initiator, a, b, c, d, v);
  }
  int32_t transformSend(uint16_t sequence, std::span<uint8_t> bytes) override {
    // Recorded before the fault is looked at, so a send that is made to fail still appears in the
    // list.
    sent_->push_back(sequence);
    // Returns before the real transform runs: the bytes stay as they were and the real transform
    // never sees this sequence number.
    if (*fault_ != 0) return *fault_;
    return real_->transformSend(sequence, bytes);
  }
  // Receives obey the same fault but are not recorded, so the list holds send sequences alone.
  int32_t transformReceive(uint16_t sequence, std::span<uint8_t> bytes) override {
    if (*fault_ != 0) return *fault_;
    return real_->transformReceive(sequence, bytes);
  }

 private:
  std::unique_ptr<HVXSessionPacketTransform> real_;
  std::shared_ptr<std::vector<uint16_t>> sent_;
  std::shared_ptr<int32_t> fault_;
};

class LegacyTestTransforms final : public HVXSessionPacketTransforms {
 public:
  std::unique_ptr<HVXSessionPacketTransform> makeTransform() override {
    // Every transform made here gets the same list and the same fault. Sends of both sessions
    // therefore land in one list in call order, and a fault hits both ends at once.
    return std::make_unique<LegacyTestTransform>(real_->makeTransform(), sent, fault);
  }
  std::shared_ptr<std::vector<uint16_t>> sent = std::make_shared<std::vector<uint16_t>>();
  std::shared_ptr<int32_t> fault = std::make_shared<int32_t>(0);

 private:
  // Each wrapper gets its inner transform from this factory, so the frames in these tests are
  // really encrypted and decrypted.
  std::shared_ptr<HVXSessionPacketTransforms> real_ = hvx::tunnel::makeSessionPacketTransforms();
};

// One end of a client's socket pair: the session holds the other.
struct LegacyTestClient {
  // -1 means no socket yet, and the destructor then closes nothing. Otherwise the test's end of
  // the pair is closed with the object.
  int fd = -1;
  ~LegacyTestClient() {
    if (fd >= 0) ::close(fd);
  }
};

class SessionLegacyTest : public hvx::sessions::testing::SessionFlowFixture {
 protected:
  // The base fixture comes first because the account needs its services. The engine cached by an
  // earlier test is forgotten before the library is registered, and the recording factory is
  // installed before any session exists that could ask for a transform.
  void SetUp() override {
    SessionFlowFixture::SetUp();
    hvx::_HVXSessionConnection::resetResolvedEngineForTesting();
    platform::conference::registerLudrixServices();
    hvx::Instances::installForTesting<HVXSessionPacketTransforms>(transforms_);
    addAccount(kLegacyTestAccount, services_->add(kLegacyTestService), {hvx::sessions::testing::kSessionsRecipient});
  }
  // The test's session references go first and the engine then runs what is still queued, all
  // while the base fixture is alive; its own TearDown has to come last.
  void TearDown() override {
    inviter_.reset();
    invited_.reset();
    engine_.runReady();
    hvx::_HVXSessionConnection::resetResolvedEngineForTesting();
    SessionFlowFixture::TearDown();
  }

  // Searches from the newest send backwards and returns null when the command was never sent. The
  // pointer leads into the recorded sends, so callers copy the message before they go on.
  const hvx::ValueDictionary* lastSent(int64_t command) const {
    for (auto it = sendSide_->sends.rbegin(); it != sendSide_->sends.rend(); ++it)
      if (it->command == command) return &it->message;
    return nullptr;
  }
  // Runs the engine until the predicate holds and gives up at a limit of 5, so a handshake that
  // stalls fails an assertion instead of hanging the test.
  bool waitFor(const std::function<bool()>& predicate) { return engine_.runUntil(predicate, 5); }

  // Invites, hands the INVITATION over under the second ID, accepts there and hands the ACCEPT
  // back; both sessions started.
  void startPair(const std::string& suffix) {
    // Without this, a second pair in the same test would find the INVITATION or ACCEPT of the pair
    // before it and go on too early.
    sendSide_->sends.clear();
    // The suffix keeps IDs apart when a test makes several pairs: "-0" gives LEG-A-0 and LEG-B-0.
    const std::string inviterID = "LEG-A" + suffix;
    const std::string invitedID = "LEG-B" + suffix;
    inviter_ = std::static_pointer_cast<LegacySession>(controller_->setupNewOutgoingSessionWithOptions(
        outgoingOptions(inviterID, {flowDestination(kFlowPeerToken)}, kLegacyTestAccount)));
    ASSERT_TRUE(inviter_ && inviter_->isLegacy());
    inviter_->sendInvitationWithOptionsDeclineOnError(std::nullopt, false);
    ASSERT_TRUE(waitFor([this] { return lastSent(LegacySession::kCommandInvitation) != nullptr; }));
    // Kept exactly as sent, because inviterFrame later reads the key material, SSRC and sequence
    // start from it. Only the copy handed over is changed.
    invitation_ = *lastSent(LegacySession::kCommandInvitation);
    hvx::ValueDictionary handed = invitation_;
    // Both sessions live in one controller, which finds them by ID, so the invited one needs an ID
    // of its own. All other fields stay as the inviter wrote them.
    handed.set(std::string(HVXDSessionMessageSessionID), hvx::Value(invitedID));
    invite(handed, kLegacyTestService);
    engine_.runReady();
    invited_ = controller_->realTimeSessionWithUniqueID(invitedID);
    ASSERT_NE(invited_, nullptr);
    invited_->acceptInvitation();
    ASSERT_TRUE(waitFor([this] { return lastSent(LegacySession::kCommandAccept) != nullptr; }));
    accept_ = *lastSent(LegacySession::kCommandAccept);
    hvx::ValueDictionary back = accept_;
    // The ACCEPT was sent under the invited session's ID; it must carry the inviter's ID again for
    // the controller to give it to the session that is waiting for it.
    back.set(std::string(HVXDSessionMessageSessionID), hvx::Value(inviterID));
    feed(hvx::sessions::HVXDSessionController::SessionCommand::accept, back);
    // Feeding the ACCEPT is not enough: the two engines still have to reach each other, and either
    // session may be the first to start, so both states are awaited.
    ASSERT_TRUE(waitFor([this] {
      return inviter_->state() == LegacySession::kStateStarted && invited_->state() == LegacySession::kStateStarted;
    }));
  }
  // Gives each session one end of a datagram socket pair; the test keeps the other.
  void connectClients() {
    for (auto [session, client] : {std::pair{inviter_.get(), &inviterClient_}, std::pair{invited_.get(), &invitedClient_}}) {
      int pair[2];
      // SOCK_SEQPACKET keeps message boundaries, so one send is one payload and one recv returns
      // it whole. It is also connection-based, so a closed far end shows up as a read of 0.
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
      client->fd = pair[0];
      // From here the session owns pair[1] and is the one to close it; the test closes only the
      // end stored in the client.
      session->startListeningOnClientSocketIsRawSocket(pair[1], true);
      ASSERT_NE(session->baseSocketPairConnection(), nullptr);
    }
  }
  // Polls without blocking, because the frame only arrives while waitFor runs the engine. Gives
  // nullopt if nothing came in time. A closed socket also ends the wait, but with empty data, so
  // the two can be told apart.
  std::optional<hvx::Data> readClient(const LegacyTestClient& client) {
    std::optional<hvx::Data> got;
    waitFor([&] {
      uint8_t buffer[4096];
      const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n >= 0) got = hvx::Data(buffer, buffer + n);
      return got.has_value();
    });
    return got;
  }
  // A missing key or a value of another type gives empty data, so a test fails on its comparison
  // instead of dereferencing null.
  static hvx::Data dataIn(const hvx::ValueDictionary& message, std::string_view key) {
    const hvx::Value* value = message.find(key);
    return value && value->dataValue() ? *value->dataValue() : hvx::Data{};
  }
  // A missing or non-integer value gives -1.
  static int64_t integerOf(const hvx::ValueDictionary& message, std::string_view key) {
    const hvx::Value* value = message.find(key);
    return value ? value->int64Value().value_or(-1) : -1;
  }
  // A frame as the inviter would send it, made from the two contributions the messages carried.
  hvx::Data inviterFrame(uint16_t sequence, const hvx::Data& payload, uint16_t marker = LegacySession::kLegacyFrameMarker) {
    hvx::Data key = dataIn(invitation_, HVXDSessionMessageKeyMaterial);
    const hvx::Data theirs = dataIn(accept_, HVXDSessionMessageKeyMaterial);
    // Both sides key with the XOR of the two contributions, byte by byte: 0x0F and 0xF1 give 0xFE.
    // The ACCEPT's material must be at least as long as the INVITATION's.
    for (size_t i = 0; i < key.size(); ++i) key[i] ^= theirs[i];
    // Comes from the real factory and not from transforms_, so building a frame neither adds to
    // the recorded sequences nor obeys the injected fault.
    std::unique_ptr<HVXSessionPacketTransform> transform = hvx::tunnel::makeSessionPacketTransforms()->makeTransform();
    // Set up in the inviter's role: its own SSRC and sequence start come first, from the
    // INVITATION, then the peer's from the ACCEPT. Swapping them would key the transform for the
    // other direction.
    EXPECT_EQ(transform->setUp(key, true, static_cast<uint32_t>(integerOf(invitation_, HVXDSessionMessageSelfSSRC)),
                               static_cast<uint16_t>(integerOf(invitation_, HVXDSessionMessageSelfSeqStart)),
                               static_cast<uint32_t>(integerOf(accept_, HVXDSessionMessageSelfSSRC)),
                               static_cast<uint16_t>(integerOf(accept_, HVXDSessionMessageSelfSeqStart)),
                               invited_->peerProtocolVersion() > 1),
              0);
    // The header is four bytes in the clear, marker then sequence, high byte first. Marker 0xE000
    // with sequence 500 (0x01F4) gives E0 00 01 F4.
    hvx::Data frame{static_cast<uint8_t>(marker >> 8), static_cast<uint8_t>(marker), static_cast<uint8_t>(sequence >> 8),
                    static_cast<uint8_t>(sequence)};
    // The transform works in place, so it gets a copy and the caller's payload stays readable for
    // the comparison. The length does not change: the frame is the payload plus 4 bytes.
    hvx::Data body = payload;
    EXPECT_EQ(transform->transformSend(sequence, body), 0);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
  }
  // Collects, in order, the flag of each two-argument call of this selector for this session. An
  // argument that is not a boolean counts as true, so a test that expects false fails on it.
  std::vector<bool> flagsOf(const std::string& selector, const std::string& uniqueID) const {
    std::vector<bool> out;
    for (const hvx::testing::RecordingDaemon::Event& event : daemon_->events()) {
      if (event.selector != selector) continue;
      const hvx::Value::Array& arguments = *event.message.find(hvx::kCallArgumentsKey)->arrayValue();
      if (arguments.size() == 2 && arguments[0].stringValue() && *arguments[0].stringValue() == uniqueID)
        out.push_back(arguments[1].boolValue().value_or(true));
    }
    return out;
  }

  // The reasons of the stop notices (`sessionEnded:withReason:error:`) the clients heard for one session.
  std::vector<int64_t> stopReasonsOf(const std::string& uniqueID) const {
    std::vector<int64_t> out;
    for (const hvx::testing::RecordingDaemon::Event& event : daemon_->events()) {
      if (event.selector != "sessionEnded:withReason:error:") continue;
      const hvx::Value::Array& arguments = *event.message.find(hvx::kCallArgumentsKey)->arrayValue();
      // The reason is the second argument. One that is not an integer becomes -1, so it still
      // counts as a notice but matches no expected reason.
      if (arguments.size() >= 2 && arguments[0].stringValue() && *arguments[0].stringValue() == uniqueID)
        out.push_back(arguments[1].int64Value().value_or(-1));
    }
    return out;
  }
  // 0 once the session closed its end of the client's socket pair.
  static ssize_t legacyClientRead(const LegacyTestClient& client) {
    uint8_t byte = 0;
    // Does not wait: a negative result means the socket is still open with nothing to read. A
    // waiting message would be consumed.
    return ::recv(client.fd, &byte, 1, MSG_DONTWAIT);
  }

  // The same object is installed as the factory in SetUp, which is how the tests reach the list
  // and the fault of transforms they never hold.
  std::shared_ptr<LegacyTestTransforms> transforms_ = std::make_shared<LegacyTestTransforms>();
  std::shared_ptr<LegacySession> inviter_;
  std::shared_ptr<LegacySession> invited_;
  hvx::ValueDictionary invitation_;
  hvx::ValueDictionary accept_;
  LegacyTestClient inviterClient_;
  LegacyTestClient invitedClient_;
};

}  // namespace

TEST_F(SessionLegacyTest, TwoSessionsStartKeyedAlikeAndCarryClientFramesBothWays) {
  // A failed ASSERT inside a helper only returns from the helper. The wrapper stops the test as
  // well, before it uses sessions that were never set up.
  ASSERT_NO_FATAL_FAILURE(startPair(""));
  EXPECT_TRUE(inviter_->encryptionInitialized());
  EXPECT_TRUE(invited_->encryptionInitialized());
  EXPECT_EQ(eventsNamed("sessionStarted:").size(), 2u);
  EXPECT_EQ(dataIn(invitation_, HVXDSessionMessageKeyMaterial).size(), 60u);
  // Each side has to draw its own material; two equal contributions would cancel out in the XOR.
  EXPECT_NE(dataIn(invitation_, HVXDSessionMessageKeyMaterial), dataIn(accept_, HVXDSessionMessageKeyMaterial));
  EXPECT_FALSE(dataIn(invitation_, HVXDSessionMessageBlob).empty()) << "the INVITATION carries the inviter's archive";
  EXPECT_FALSE(dataIn(accept_, HVXDSessionMessageBlob).empty()) << "the ACCEPT carries the invited side's archive";

  ASSERT_NO_FATAL_FAILURE(connectClients());
  const hvx::Data there{'s', 'c', 'r', 'e', 'e', 'n'};
  const hvx::Data back(1200, 0x42);
  ASSERT_EQ(::send(inviterClient_.fd, there.data(), there.size(), 0), static_cast<ssize_t>(there.size()));
  EXPECT_EQ(readClient(invitedClient_), there);
  ASSERT_EQ(::send(invitedClient_.fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(readClient(inviterClient_), back);

  // A frame made by hand from the two contributions decrypts on the invited side: both
  // transforms are keyed with their XOR.
  const hvx::Data payload{7, 7, 7};
  // Handed directly to the session's receive callback, past both engines, so only the key
  // derivation, the header and the decryption are under test here.
  invited_->connectionReceivedData(invited_->connection(), inviterFrame(500, payload));
  EXPECT_EQ(readClient(invitedClient_), payload);

  // The inviter's connection going away stops its call: the peer's engine reports the stop and
  // the invited session ends with 12.
  inviter_->_cleanupSessionConnection();
  ASSERT_TRUE(waitFor([this] { return invited_->state() == LegacySession::kStateEnded; }));
  EXPECT_EQ(invited_->reason(), 12u);
  EXPECT_EQ(invited_->connection(), nullptr);
}

// Each row gives one frame to a fresh pair. A wrong marker or a failed transform costs only that
// frame, while a length outside 5 to 1472 bytes ends the call with reason 19. The rows sit on both
// sides of each limit.
TEST_F(SessionLegacyTest, FramesFromTheConferenceAreCheckedBeforeTheyReachTheClient) {
  struct Row {
    const char* name;
    size_t frameLength;  // header included
    uint16_t marker;
    int32_t fault;
    bool delivered;
    uint32_t endReason;  // 0: the session goes on
  };
  const Row rows[] = {
      {"1472 bytes taken", 1472, 0xE000, 0, true, 0},
      {"5 bytes: one byte decrypted", 5, 0xE000, 0, true, 0},
      {"marker E0 01 dropped", 64, 0xE001, 0, false, 0},
      {"a transform error dropped", 64, 0xE000, 3, false, 0},
      {"1473 bytes end the call", 1473, 0xE000, 0, false, 19},
      {"4 bytes end the call", 4, 0xE000, 0, false, 19},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A row may end its sessions, so none is reused; the index gives every pair its own IDs.
    ASSERT_NO_FATAL_FAILURE(startPair("-" + std::to_string(index++)));
    ASSERT_NO_FATAL_FAILURE(connectClients());
    // The payload is what remains after the 4-byte header: 1472 gives 1468, 5 gives 1 and 4 gives
    // an empty one.
    const hvx::Data payload(row.frameLength >= 4 ? row.frameLength - 4 : 0, 0x3C);
    hvx::Data frame = inviterFrame(9, payload, row.marker);
    // Changes nothing for the rows above, whose frames already have this length. It would matter
    // for a row shorter than the header, which has to be cut.
    frame.resize(row.frameLength);
    *transforms_->fault = row.fault;
    // The fault is set only around this call, after the pair is keyed and the frame built, so it
    // can strike nowhere but in the decryption on receipt.
    invited_->connectionReceivedData(invited_->connection(), frame);
    *transforms_->fault = 0;
    engine_.runReady();
    if (row.delivered) {
      EXPECT_EQ(readClient(invitedClient_), payload);
    } else {
      uint8_t buffer[2048];
      // The predicate never holds, so the engine runs for the whole interval and a frame let
      // through by mistake has time to reach the client before the read.
      engine_.runUntil([] { return false; }, 0.02);
      const ssize_t got = ::recv(invitedClient_.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      // The read tells the two outcomes apart: 0 is end of file after the session closed its end,
      // a negative result is an open socket with nothing in it.
      if (row.endReason != 0) {
        EXPECT_EQ(got, 0) << "nothing reached the client, and the end closed its socket";
      } else {
        EXPECT_LT(got, 0) << "nothing reached the client";
      }
    }
    if (row.endReason != 0) {
      EXPECT_EQ(invited_->state(), LegacySession::kStateEnded);
      EXPECT_EQ(invited_->reason(), row.endReason);
    } else {
      EXPECT_EQ(invited_->state(), LegacySession::kStateStarted);
    }
    inviterClient_ = {};
    invitedClient_ = {};
  }
}

TEST_F(SessionLegacyTest, TheSendSequenceWrapsAndAnEncryptionErrorEndsTheCall) {
  ASSERT_NO_FATAL_FAILURE(startPair(""));
  ASSERT_NO_FATAL_FAILURE(connectClients());
  // Starts at the last 16-bit value, so the second frame has to wrap: 0xFFFF, then 0, leaving 1 as
  // the next to send.
  inviter_->setSeqSendForTesting(0xFFFF);
  // The list is shared by both sessions, so it is emptied to leave just the two sends below. The
  // invited client sends nothing that could mix in.
  transforms_->sent->clear();
  const hvx::Data first{1}, second{2};
  ::send(inviterClient_.fd, first.data(), first.size(), 0);
  EXPECT_EQ(readClient(invitedClient_), first);
  ::send(inviterClient_.fd, second.data(), second.size(), 0);
  EXPECT_EQ(readClient(invitedClient_), second) << "the receiver decrypts under the header's sequence";
  EXPECT_EQ(*transforms_->sent, (std::vector<uint16_t>{0xFFFF, 0}));
  EXPECT_EQ(inviter_->seqSend(), 1);

  *transforms_->fault = 3;
  ::send(inviterClient_.fd, first.data(), first.size(), 0);
  // The same error that only drops a frame on receipt is final on the sending side: the session
  // ends itself with reason 18.
  ASSERT_TRUE(waitFor([this] { return inviter_->state() == LegacySession::kStateEnded; }));
  EXPECT_EQ(inviter_->reason(), 18u);
}

TEST_F(SessionLegacyTest, AudioAndMutingStayOffAndTheClientsAreToldSo) {
  ASSERT_NO_FATAL_FAILURE(startPair(""));
  inviter_->setAudioEnabled(true);
  inviter_->setMuted(true);
  // Asking for true is answered with exactly one notice saying false, so clients that switched
  // their controls on are put right.
  EXPECT_EQ(flagsOf("session:audioEnabled:", inviter_->uniqueID()), std::vector<bool>{false});
  EXPECT_EQ(flagsOf("session:muted:", inviter_->uniqueID()), std::vector<bool>{false});
  EXPECT_FALSE(inviter_->connection()->getAudioEnabled());
  EXPECT_FALSE(inviter_->connection()->muted());

  // A session that is not legacy says nothing.
  std::shared_ptr<LegacySession> plain = outgoing("PLAIN", {flowDestination(kFlowPeerToken)});
  // Makes the same two calls on a session without the legacy account; an empty list shows that no
  // notice went out, not even a false one.
  plain->setAudioEnabled(true);
  plain->setMuted(true);
  EXPECT_TRUE(flagsOf("session:audioEnabled:", "PLAIN").empty());
  EXPECT_TRUE(flagsOf("session:muted:", "PLAIN").empty());
}

// A session that cannot use the socket it is given still has to close it, or the client would wait
// on a connection nobody serves. The legacy session refuses because it has one already, the plain
// one because it takes none.
TEST_F(SessionLegacyTest, ASecondClientSocketOrOneForAPlainSessionIsClosed) {
  ASSERT_NO_FATAL_FAILURE(startPair(""));
  ASSERT_NO_FATAL_FAILURE(connectClients());
  std::shared_ptr<LegacySession> plain = outgoing("PLAIN", {flowDestination(kFlowPeerToken)});
  for (LegacySession* session : {inviter_.get(), plain.get()}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    // Read from the inviter in both rounds: neither its own refusal nor the plain session's may
    // replace the socket in use.
    const int kept = inviter_->baseSocketPairConnection()->socket();
    session->startListeningOnClientSocketIsRawSocket(pair[1], true);
    EXPECT_EQ(inviter_->baseSocketPairConnection()->socket(), kept);
    // The session closed its end: the test's end reads end of file.
    uint8_t byte = 0;
    EXPECT_EQ(::recv(pair[0], &byte, 1, MSG_DONTWAIT), 0);
    ::close(pair[0]);
  }
  // Two sockets were refused but only one line is logged, since the plain session was not
  // listening on anything.
  EXPECT_EQ(logged("We're already listening on socket"), 1u);
}

TEST_F(SessionLegacyTest, WithoutTheEngineLibraryALegacyInvitationNeverLeaves) {
  // Undoes the registration made in SetUp, which puts it back for the next test. The reset that
  // follows is needed too, as an engine resolved earlier would otherwise still be used.
  hvx::WeakLinkRegistry::shared()->unregisterLibrary(kLudrixServicesLibraryName);
  hvx::_HVXSessionConnection::resetResolvedEngineForTesting();
  inviter_ = std::static_pointer_cast<LegacySession>(controller_->setupNewOutgoingSessionWithOptions(
      outgoingOptions("LEG-NONE", {flowDestination(kFlowPeerToken)}, kLegacyTestAccount)));
  inviter_->sendInvitationWithOptionsDeclineOnError(std::nullopt, false);
  // Nothing is expected to happen, so the engine runs out the whole interval; a check made at once
  // would pass even if the INVITATION were merely late.
  engine_.runUntil([] { return false; }, 0.05);
  EXPECT_EQ(lastSent(LegacySession::kCommandInvitation), nullptr);
  EXPECT_NE(inviter_->state(), LegacySession::kStateStarted);
  EXPECT_FALSE(inviter_->connection()->hasEngine());
}

TEST_F(SessionLegacyTest, AnInvitedSessionWhosePeerNeverStartsEndsWithTheEnginesError) {
  sendSide_->sends.clear();
  // The steps of startPair are repeated here up to the ACCEPT, because that helper would feed it
  // back and start both sessions.
  inviter_ = std::static_pointer_cast<LegacySession>(controller_->setupNewOutgoingSessionWithOptions(
      outgoingOptions("LEG-A", {flowDestination(kFlowPeerToken)}, kLegacyTestAccount)));
  inviter_->sendInvitationWithOptionsDeclineOnError(std::nullopt, false);
  ASSERT_TRUE(waitFor([this] { return lastSent(LegacySession::kCommandInvitation) != nullptr; }));
  hvx::ValueDictionary handed = *lastSent(LegacySession::kCommandInvitation);
  handed.set(std::string(HVXDSessionMessageSessionID), hvx::Value("LEG-B"));
  invite(handed, kLegacyTestService);
  engine_.runReady();
  invited_ = controller_->realTimeSessionWithUniqueID("LEG-B");
  ASSERT_NE(invited_, nullptr);
  invited_->acceptInvitation();
  ASSERT_TRUE(waitFor([this] { return lastSent(LegacySession::kCommandAccept) != nullptr; }));
  // The ACCEPT never reaches the inviter: the invited engine's hellos go unanswered.
  engine_.advance(9.5);
  // The limit is bracketed: after 9.5 the session is still waiting, and the further 1, making
  // 10.5, takes it past the time-out.
  EXPECT_EQ(invited_->state(), LegacySession::kStateAccepted);
  engine_.advance(1);
  engine_.runReady();
  EXPECT_EQ(invited_->state(), LegacySession::kStateEnded);
  ASSERT_TRUE(invited_->error().has_value());
  EXPECT_EQ(invited_->error()->code(), kLDXErrorStartTimedOut);
  EXPECT_TRUE(eventsNamed("sessionStarted:").empty());
  EXPECT_EQ(stopReasonsOf("LEG-B").size(), 1u) << "the failed start tells the clients";
  // Cleaning up a session that has already ended must not announce the stop a second time, so the
  // count stays at one.
  invited_->cleanupSession();
  EXPECT_EQ(stopReasonsOf("LEG-B").size(), 1u) << "the later clean-up tells them nothing again";
  expectSessionInvariants(invited_);
}

TEST_F(SessionLegacyTest, AnEndStopsTheConferenceAndClosesTheClientSocket) {
  ASSERT_NO_FATAL_FAILURE(startPair(""));
  ASSERT_NO_FATAL_FAILURE(connectClients());
  inviter_->endSession();
  EXPECT_EQ(inviter_->state(), LegacySession::kStateEnded);
  // Checked before the engine runs again: the socket is given up within endSession itself, not
  // when the engine later confirms the stop.
  EXPECT_EQ(inviter_->baseSocketPairConnection(), nullptr);
  EXPECT_EQ(legacyClientRead(inviterClient_), 0) << "the client's socket is closed";

  // The stop reaches the peer's engine: the invited session ends with 12 and closes its client.
  ASSERT_TRUE(waitFor([this] { return invited_->state() == LegacySession::kStateEnded; }));
  EXPECT_EQ(invited_->reason(), 12u);
  EXPECT_EQ(legacyClientRead(invitedClient_), 0);

  // The inviter's own engine reports the stop it asked for: the connection goes, the end stands.
  ASSERT_TRUE(waitFor([this] { return inviter_->connection() == nullptr; }));
  engine_.runReady();
  // The late report from the engine must not replace the reason: the side that ended the call
  // keeps 11, the side that was stopped has 12, and each tells its clients once.
  EXPECT_EQ(inviter_->reason(), 11u);
  EXPECT_EQ(stopReasonsOf(inviter_->uniqueID()), std::vector<int64_t>{11});
  EXPECT_EQ(stopReasonsOf(invited_->uniqueID()), std::vector<int64_t>{12});
}
