/*
 * Exercises the IPC transport over real Unix sockets: matching of replies, passing of descriptors,
 * refusal of malformed frames, limits on queued and unfinished data, peer identity, and the end of
 * connections and listeners. The tests act through one of two clients: the client library, by way
 * of connectAs, or RawClient, which writes bytes of its own choosing. They then run the engine
 * until the expected event is recorded and assert on the fixture's lists. Where a test asserts
 * that something did not happen, it first waits for an event that does, or runs the engine until
 * it has nothing ready.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/ipc/IpcLimits.h"
#include "platform/ipc/IpcSocketPath.h"
#include "platform/ipc/QLBrask.h"
#include "platform/ipc/QLBraskDictionary.h"
#include "platform/ipc/UnfinishedFrameBudget.h"
#include "platform/ipc/UnfinishedFrameTimeLimits.h"
#include "tests/platform/ipc/IpcServerFixture.h"

namespace hvxtest {
namespace {

using Type = platform::IpcPeerEvent::Type;

class IpcTransportTest : public IpcServerFixture {};

// The time limits of unfinished frames for the connections made while it lives.
class ScopedFrameTimeLimits {
 public:
  // The limits are shared by the whole process and apply to connections made from now on, so an
  // instance must exist before the test connects.
  ScopedFrameTimeLimits(double idleSeconds, double frameTimeLimitSeconds) {
    platform::UnfinishedFrameTimeLimits::setCurrent({idleSeconds, frameTimeLimitSeconds});
  }
  // Puts back the defaults, not the values found at construction, so instances must not be nested:
  // the end of an inner one would also end the outer one's limits.
  ~ScopedFrameTimeLimits() { platform::UnfinishedFrameTimeLimits::setCurrent({}); }
  // A copy would reset the limits when it was destroyed, while the first instance was still meant
  // to hold them.
  ScopedFrameTimeLimits(const ScopedFrameTimeLimits&) = delete;
  ScopedFrameTimeLimits& operator=(const ScopedFrameTimeLimits&) = delete;
};

TEST_F(IpcTransportTest, RepliesAreMatchedToTheirMessagesById) {
  listen();
  std::vector<std::pair<std::shared_ptr<platform::IpcConnection>, platform::IpcMessage>> held;
  // The handler builds each reply but keeps it together with its connection, so that the test can
  // choose the order of sending later.
  onMessage = [&](const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event) {
    std::optional<platform::IpcMessage> reply = QLBraskCreateReply(*event.message);
    ASSERT_TRUE(reply);
    reply->body().set("echo", hvx::Value(QLGetBraskIntFromDictionary(event.message->body(), "n")));
    held.emplace_back(connection, std::move(*reply));
  };
  auto client = connectAs(tokenFor(1001, 10, "/usr/bin/client"));
  std::vector<std::pair<int64_t, int64_t>> answers;  // asked, answered
  for (int64_t n : {1, 2, 3}) {
    client->sendWithReply(messageWith("n", hvx::Value(n)), [&answers, n](platform::IpcReply& reply) {
      ASSERT_TRUE(reply) << reply.error;
      answers.emplace_back(n, QLGetBraskIntFromDictionary(reply.message->body(), "echo"));
    });
  }
  ASSERT_TRUE(engine_.runUntil([&] { return held.size() == 3; }, 5));
  // Answered last first: only the ids tie each reply to its message.
  for (auto it = held.rbegin(); it != held.rend(); ++it) EXPECT_TRUE(it->first->sendReply(std::move(it->second)));
  ASSERT_TRUE(engine_.runUntil([&] { return answers.size() == 3; }, 5));
  for (const auto& [asked, answered] : answers) EXPECT_EQ(asked, answered);
  // The replies went out as 3, 2, 1, so the first answer must be the one to message 3; matching by
  // order of arrival would have given it to message 1.
  EXPECT_EQ(answers.front().first, 3);
}

TEST_F(IpcTransportTest, AHandedOverDescriptorArrivesOpenAndUsable) {
  listen();
  // Taken after listen(), so the listener's own descriptors are part of it, while those of the
  // client, the accepted peer and the pipe are not and must be gone at the end.
  const size_t baseline = openDescriptorCount();
  auto client = connectAs(tokenFor(1001, 10, "/usr/bin/client"));
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  hvx::UniqueFd readEnd(pipeFds[0]);
  platform::IpcMessage handOver = messageWith("brask-object", hvx::Value(true));
  // The message now owns the write end, so the test keeps only the read end and must not close
  // pipeFds[1] itself.
  ASSERT_TRUE(QLInsertDescriptorToBraskMessage(handOver, "object", hvx::UniqueFd(pipeFds[1])));
  handOver.body().set("object-context", hvx::Value(hvx::ValueDictionary{{"object-type", hvx::Value("pipe")}}));
  ASSERT_TRUE(client->send(std::move(handOver)));
  ASSERT_TRUE(engine_.runUntil([&] { return countOf(Type::message) == 1; }, 5));

  platform::IpcMessage& received = *received_.back().message;
  // Taking the descriptor moves its ownership out of the recorded message, so writeEnd alone
  // closes it.
  hvx::UniqueFd writeEnd = QLTakeBraskDescriptorFromMessage(received, "object");
  ASSERT_TRUE(writeEnd);
  // The close-on-exec flag belongs to a descriptor and does not travel with it, so the pipe2 flag
  // on the sender's side cannot be what is seen here.
  EXPECT_TRUE(::fcntl(writeEnd.get(), F_GETFD) & FD_CLOEXEC) << "received with MSG_CMSG_CLOEXEC";
  ASSERT_EQ(::write(writeEnd.get(), "ping", 4), 4);
  // Zeroed and longer than the four bytes read, so the text is terminated for the string
  // comparison.
  char buffer[8] = {};
  EXPECT_EQ(::read(readEnd.get(), buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "ping");
  writeEnd.reset();
  readEnd.reset();
  client.reset();
  // The server drops its end only after it has noticed the client's close, so counting before this
  // event would still find the peer's socket.
  ASSERT_TRUE(engine_.runUntil([&] { return countOf(Type::connectionInvalid) == 1; }, 5));
  // Both lists hold the connection, and the descriptor count is compared only once these
  // references are gone.
  accepted_.clear();
  received_.clear();
  EXPECT_EQ(openDescriptorCount(), baseline) << "no descriptor left behind";
}

// A raw client socket, for bytes the client library would never send.
struct RawClient {
  explicit RawClient(const char* endpoint) {
    std::string error;
    fd = platform::connectToIpcEndpoint(endpoint, &error);
  }
  // Sends everything in one call and reports a short write as failure. With a descriptor given,
  // the kernel passes a duplicate to the receiver, and the caller keeps and closes its own.
  bool send(const hvx::Data& bytes, int descriptor = -1) const {
    iovec part = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr header = {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // Aligned because CMSG_FIRSTHDR treats the start of the buffer as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // Without a descriptor msg_controllen stays zero, so the message carries no control data at
    // all.
    if (descriptor >= 0) {
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      cmsghdr* message = CMSG_FIRSTHDR(&header);
      message->cmsg_level = SOL_SOCKET;
      message->cmsg_type = SCM_RIGHTS;
      // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted when sizing the buffer.
      message->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(message), &descriptor, sizeof(int));
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error result, where SIGPIPE would
    // end the whole test process.
    return ::sendmsg(fd.get(), &header, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True once the other end has closed (end of file, or a reset).
  bool closedByPeer() const {
    char buffer[256];
    // Does not wait: EAGAIN means open with nothing to read. Waiting bytes also give false, and up
    // to 256 of them are consumed by the call.
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN);
  }
  hvx::UniqueFd fd;
};

struct ViolationCase {
  // Becomes part of the test's name, where googletest accepts only letters, digits and
  // underscores.
  const char* name;
  hvx::Data bytes;
  bool withDescriptor;
};

class ProtocolViolation : public IpcServerFixture, public ::testing::WithParamInterface<ViolationCase> {};

TEST_P(ProtocolViolation, ClosesTheConnectionAndLeaksNothing) {
  listen();
  // A raw client does not go through connectAs, so no token is queued for it; the fallback
  // identifies it instead.
  credentials_->setFallback(tokenFor(2001, 1, "/usr/bin/raw"));
  // Taken before the block, whose end closes the raw socket and /dev/null, so whatever is still
  // open afterwards was left by the server side.
  const size_t baseline = openDescriptorCount();
  {
    RawClient raw(kEndpoint);
    ASSERT_TRUE(raw.fd);
    hvx::UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(raw.send(GetParam().bytes, GetParam().withDescriptor ? devNull.get() : -1));
    // The raw socket is still open here, so the end of the connection must come from the server
    // and not from a client that went away.
    ASSERT_TRUE(engine_.runUntil([&] { return countOf(Type::connectionInvalid) == 1; }, 5));
    EXPECT_EQ(countOf(Type::message), 0u);
    EXPECT_TRUE(raw.closedByPeer());
  }
  accepted_.clear();
  received_.clear();
  EXPECT_EQ(listener_->peerCount(), 0u);
  EXPECT_EQ(openDescriptorCount(), baseline);
}

hvx::Data validBody() { return plistBytes(hvx::Value(hvx::ValueDictionary{{"k", hvx::Value("v")}})); }

// An honest header around the body: the true length, kind 1, id 1 and no message replied to. The
// cases built with it differ from a good frame only in the body or in the attached descriptor.
hvx::Data frameOf(const hvx::Data& body) { return rawFrame(static_cast<uint32_t>(body.size()), 1, 1, 0, body); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolViolation,
    ::testing::Values(
        ViolationCase{"bad_kind", rawFrame(static_cast<uint32_t>(validBody().size()), 9, 1, 0, validBody()), false},
        ViolationCase{"length_past_8_MiB", rawFrame(platform::IpcLimits::kMaxBodyLength + 1, 1, 1, 0, {}), false},
        ViolationCase{"body_not_a_property_list", frameOf(hvx::Data{'j', 'u', 'n', 'k'}), false},
        ViolationCase{"body_not_a_dictionary", frameOf(plistBytes(hvx::Value(hvx::Value::Array{}))), false},
        ViolationCase{"unclaimed_descriptor", frameOf(validBody()), true},
        ViolationCase{"uid_without_descriptor",
                      frameOf(plistBytes(hvx::Value(hvx::ValueDictionary{{"object", hvx::Value(hvx::Uid{0})}}))),
                      false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(IpcTransportTest, AWellFormedFrameAfterAnotherStillArrives) {
  listen();
  credentials_->setFallback(tokenFor(2001, 1, "/usr/bin/raw"));
  RawClient raw(kEndpoint);
  // Both frames leave in a single write, so the receiver has to find the border between them from
  // the first header's length. The second has kind 3, which must arrive as an event.
  hvx::Data two = frameOf(validBody());
  const hvx::Data second = rawFrame(static_cast<uint32_t>(validBody().size()), 3, 2, 0, validBody());
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(raw.send(two));
  ASSERT_TRUE(engine_.runUntil([&] { return countOf(Type::message) == 2; }, 5));
  EXPECT_EQ(received_[1].message->kind(), platform::FrameKind::event);
  EXPECT_EQ(countOf(Type::connectionInvalid), 0u);
}

TEST_F(IpcTransportTest, AClientThatStopsReadingIsDisconnectedAtTheBound) {
  listen();
  credentials_->setFallback(tokenFor(2001, 1, "/usr/bin/slow"));
  RawClient raw(kEndpoint);
  // The fixture learns of a connection from its first event, so one message is needed before the
  // test can get hold of the server's side of it.
  ASSERT_TRUE(raw.send(frameOf(validBody())));
  ASSERT_TRUE(engine_.runUntil([&] { return countOf(Type::message) == 1; }, 5));
  std::shared_ptr<platform::IpcConnection> peer = received_.front().connection;

  const hvx::Value blob(hvx::Data(1u << 20, 0x5a));
  int accepted = 0;
  // Each event carries 1 MiB and the client never reads, so 40 of them far exceed the 16 MiB queue
  // and the loop is expected to end through the refused send.
  for (int i = 0; i < 40; ++i) {
    platform::IpcMessage event = messageWith("blob", blob);
    event.setKind(platform::FrameKind::event);
    if (!peer->send(std::move(event))) break;
    ++accepted;
  }
  // The socket buffer takes some; the queue takes 16 MiB more; then the peer is cut off.
  EXPECT_GE(accepted, 15);
  // Fewer than 40 shows that a send was refused. The lower limit of 15 counts only the queue:
  // fifteen such events with their headers fit into 16 MiB, whatever the socket buffer takes.
  EXPECT_LT(accepted, 40);
  ASSERT_TRUE(engine_.runUntil([&] { return countOf(Type::connectionInvalid) == 1; }, 5));
  EXPECT_EQ(countOf(Type::connectionInterrupted), 1u);
  EXPECT_EQ(received_.back().type, Type::connectionInvalid) << "invalid comes last";
  EXPECT_FALSE(peer->isOpen());
  // What was still queued is discarded with the connection, not kept for a peer that will not read
  // it.
  EXPECT_EQ(peer->queuedSendBytes(), 0u);
  EXPECT_FALSE(peer->send(messageWith("late", hvx::Value(true))));
}

TEST_F(IpcTransportTest, ALongRootStillBinds) {
  // Must come before listen(), because the socket path is derived from the root in force. The two
  // directory names alone make 241 characters, more than sun_path can hold.
  TemporaryRoot deep({.below = std::string(120, 'd') + "/" + std::string(120, 'e')});
  ASSERT_GT(platform::IpcSocketPath::pathForEndpoint(kEndpoint).string().size(), sizeof(sockaddr_un::sun_path));
  listen();
  onMessage = [](const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event) {
    connection->sendReply(*QLBraskCreateReply(*event.message));
  };
  EXPECT_TRUE(std::filesystem::exists(platform::IpcSocketPath::pathForEndpoint(kEndpoint)));
  auto client = connectAs(tokenFor(1001, 1, "/usr/bin/client"));
  bool answered = false;
  client->sendWithReply(messageWith("k", hvx::Value(1)), [&](platform::IpcReply& reply) { answered = bool(reply); });
  EXPECT_TRUE(engine_.runUntil([&] { return answered; }, 5));
  client.reset();
  // The listener is cancelled inside the test, while the deep root still exists, so that the
  // removal of the socket file can be checked.
  listener_->cancel();
  engine_.runReady();
  EXPECT_FALSE(std::filesystem::exists(platform::IpcSocketPath::pathForEndpoint(kEndpoint)));
}

TEST_F(IpcTransportTest, EachClientIsSeenUnderItsOwnIdentity) {
  listen();
  const platform::AuditToken first = tokenFor(1001, 100, "/usr/libexec/first", 501);
  const platform::AuditToken second = tokenFor(1002, 200, "/usr/libexec/second", 502);
  auto a = connectAs(first);
  auto b = connectAs(second);
  ASSERT_EQ(listener_->peerCount(), 2u);
  a->send(messageWith("from", hvx::Value("a")));
  b->send(messageWith("from", hvx::Value("b")));
  ASSERT_TRUE(engine_.runUntil([&] { return countOf(Type::message) == 2; }, 5));
  // The two messages come over separate connections, so their order is not assumed; the sender
  // named in each body selects the token to expect.
  for (const auto& entry : received_) {
    const std::string from = *QLGetBraskStringFromDictionary(entry.message->body(), "from");
    EXPECT_EQ(entry.connection->auditToken(), from == "a" ? first : second);
  }
  // A later process that reuses the pid is someone else.
  platform::AuditToken reused = first;
  reused.startTime = 101;
  EXPECT_FALSE(first.isSameProcess(reused));
  EXPECT_TRUE(first.isSameProcess(first));
}

TEST_F(IpcTransportTest, APeerThatCannotBeIdentifiedIsRefused) {
  listen();
  std::string error;
  // Neither a token nor a fallback has been set, so the scripted source has no identity to give.
  // connectAs would not do here, as it waits for the number of peers to grow.
  auto client = hvx::client::ServiceConnection::connect(
      kEndpoint, platform::Queue::main(), nullptr,
      [this](const std::string& reason) { clientDisconnects_.push_back(reason); }, &error);
  // The connect itself succeeds, since the kernel completes it before the listener accepts; the
  // refusal shows only as a disconnect afterwards.
  ASSERT_TRUE(client) << error;
  ASSERT_TRUE(engine_.runUntil([&] { return !clientDisconnects_.empty(); }, 5));
  EXPECT_EQ(listener_->peerCount(), 0u);
  EXPECT_TRUE(received_.empty());
}

TEST_F(IpcTransportTest, CancellingEndsTheConnectionOnceAndFailsPendingReplies) {
  listen();
  auto client = connectAs(tokenFor(1001, 1, "/usr/bin/client"));
  std::vector<std::string> replyErrors;
  // No hook is set, so the server never answers and this reply is still pending when the
  // connection is cancelled.
  client->sendWithReply(messageWith("k", hvx::Value(1)), [&](platform::IpcReply& reply) {
    EXPECT_FALSE(reply);
    replyErrors.push_back(reply.error);
  });
  ASSERT_TRUE(engine_.runUntil([&] { return countOf(Type::message) == 1; }, 5));
  std::shared_ptr<platform::IpcConnection> peer = received_.front().connection;
  peer->cancel();
  peer->cancel();
  ASSERT_TRUE(engine_.runUntil([&] { return !clientDisconnects_.empty() && replyErrors.size() == 1; }, 5));
  // Lets a second event from the repeated cancel arrive, if there were one, before the events are
  // counted.
  engine_.runReady();
  EXPECT_EQ(countOf(Type::connectionInvalid), 1u);
  // Interrupted is not reported when this side cancels, in contrast to the peer that is cut off
  // for not reading.
  EXPECT_EQ(countOf(Type::connectionInterrupted), 0u);
  EXPECT_EQ(clientDisconnects_.size(), 1u);
  EXPECT_FALSE(client->isConnected());
  bool failedAtOnce = false;
  EXPECT_FALSE(client->sendWithReply(messageWith("k", hvx::Value(2)), [&](platform::IpcReply& reply) {
    failedAtOnce = !reply;
  }));
  engine_.runReady();
  EXPECT_TRUE(failedAtOnce) << "a reply handler is called even when nothing was sent";
}

TEST_F(IpcTransportTest, AReplyToNothingIsDroppedAndTheConnectionKept) {
  listen();
  auto client = connectAs(tokenFor(1001, 1, "/usr/bin/client"));
  client->send(messageWith("k", hvx::Value(1)));
  ASSERT_TRUE(engine_.runUntil([&] { return countOf(Type::message) == 1; }, 5));
  platform::IpcMessage stray(hvx::ValueDictionary{}, platform::FrameKind::reply);
  // The client has no message waiting under this id. The send still succeeds, because only the
  // receiving end can tell that the reply matches nothing.
  stray.setReplyTo(999);
  EXPECT_TRUE(received_.front().connection->sendReply(std::move(stray)));
  // Sent after the stray reply on the same stream, so its arrival shows that the reply was already
  // handled without closing the connection. The count of one also shows that the reply was not
  // passed on as an event.
  platform::IpcMessage event = messageWith("after", hvx::Value(true));
  event.setKind(platform::FrameKind::event);
  received_.front().connection->send(std::move(event));
  ASSERT_TRUE(engine_.runUntil([&] { return clientEvents_.size() == 1; }, 5));
  EXPECT_TRUE(client->isConnected());
  EXPECT_EQ(clientEvents_.front().kind(), platform::FrameKind::event);
}

TEST_F(IpcTransportTest, ATakenNameIsRefusedAndAStaleSocketReplaced) {
  listen();
  std::string error;
  EXPECT_FALSE(platform::IpcListener::create(kEndpoint, platform::Queue::main(), nullptr, nullptr, credentials_, &error));
  EXPECT_NE(error.find("already has a listener"), std::string::npos) << error;

  // A socket file whose listener died: bound, then closed without removing the file.
  const char* other = "com.example.halvix.stale";
  {
    const platform::DirectorySocketAddress address = platform::IpcSocketPath::addressForEndpoint(other);
    ASSERT_TRUE(address.valid()) << address.error();
    hvx::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(stale.get(), address.address(), address.length()), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(platform::IpcSocketPath::pathForEndpoint(other)));
  auto replacement = platform::IpcListener::create(other, platform::Queue::main(), nullptr, nullptr, credentials_, &error);
  EXPECT_TRUE(replacement) << error;
  struct stat info = {};
  ASSERT_EQ(::stat(platform::IpcSocketPath::pathForEndpoint(other).c_str(), &info), 0);
  // Only the owner may read or write, and on Linux connecting to a socket file needs write
  // permission on it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(IpcTransportTest, CancellingTheListenerEndsItsPeersAndRemovesTheSocket) {
  listen();
  auto client = connectAs(tokenFor(1001, 1, "/usr/bin/client"));
  listener_->cancel();
  listener_->cancel();
  ASSERT_TRUE(engine_.runUntil([&] { return !clientDisconnects_.empty(); }, 5));
  engine_.runReady();
  // One entry for two cancels: the end of the listener is reported once.
  EXPECT_EQ(listenerEnded_, std::vector<std::string>{"cancelled"});
  EXPECT_FALSE(std::filesystem::exists(platform::IpcSocketPath::pathForEndpoint(kEndpoint)));
  std::string error;
  EXPECT_FALSE(platform::connectToIpcEndpoint(kEndpoint, &error));
}

// A frame that has begun and then gets no byte for the idle time closes its connection, so a
// peer cannot hold the bytes of unfinished frames for ever; each byte that arrives restarts
// the time.
TEST_F(IpcTransportTest, AFrameThatStopsHalfWayClosesItsConnectionAfterTheIdleTime) {
  // The frame time limit is set to four idle times, while the test advances only two in all, so
  // the idle limit is the one that closes the connection.
  const ScopedFrameTimeLimits limits(platform::IpcLimits::kUnfinishedFrameIdleSeconds,
                                     4 * platform::IpcLimits::kUnfinishedFrameIdleSeconds);
  listen();
  credentials_->setFallback(tokenFor(2001, 1, "/usr/bin/raw"));
  const platform::UnfinishedFrameBudget& budget = platform::UnfinishedFrameBudget::shared();
  const hvx::Data frame = frameOf(validBody());
  RawClient raw(kEndpoint);
  ASSERT_TRUE(raw.send(hvx::Data(frame.begin(), frame.end() - 2)));
  // The idle time starts when the server reads the first bytes, so the clock may be moved only
  // once the unfinished frame has been counted.
  ASSERT_TRUE(engine_.runUntil([&] { return budget.unfinishedFrames() == 1; }, 5));

  constexpr double kIdle = platform::IpcLimits::kUnfinishedFrameIdleSeconds;
  engine_.advance(kIdle - 1);
  EXPECT_EQ(countOf(Type::connectionInvalid), 0u);
  ASSERT_TRUE(raw.send(hvx::Data(frame.end() - 2, frame.end() - 1)));  // one more byte
  // The byte has to be read at the present time; advancing first would let the idle time pass
  // before it was seen.
  engine_.runReady();
  engine_.advance(kIdle - 1);
  EXPECT_EQ(countOf(Type::connectionInvalid), 0u) << "the byte restarted the time";
  // The last byte is now one second more than the idle time old, and the frame still lacks its
  // final byte.
  engine_.advance(2);
  ASSERT_EQ(countOf(Type::connectionInvalid), 1u);
  EXPECT_EQ(received_.back().reason, "an unfinished frame idle for too long");
  EXPECT_EQ(countOf(Type::message), 0u);
  EXPECT_EQ(budget.unfinishedFrames(), 0u);
  EXPECT_TRUE(raw.closedByPeer());
}

// However steadily its bytes come, a frame must be complete within the frame time limit of its
// first byte, so a peer cannot hold its share of the budget for ever by trickling; each frame
// has a clock of its own, started by its first byte.
TEST_F(IpcTransportTest, AFrameTricklingInClosesItsConnectionAtTheFrameTimeLimit) {
  const ScopedFrameTimeLimits limits(10, 25);
  listen();
  credentials_->setFallback(tokenFor(2001, 1, "/usr/bin/raw"));
  const platform::UnfinishedFrameBudget& budget = platform::UnfinishedFrameBudget::shared();
  const hvx::Data frame = frameOf(validBody());
  // The second round holds back four bytes, and at least one must remain to begin the frame.
  ASSERT_GT(frame.size(), 4u);
  RawClient raw(kEndpoint);
  // Eight seconds between bytes stay below the idle limit of 10, so only the limit of 25 for the
  // whole frame can close the connection.
  auto trickle = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
      engine_.advance(8);
      ASSERT_TRUE(raw.send(hvx::Data(frame.begin() + i, frame.begin() + i + 1)));
      engine_.runReady();
    }
  };

  // The first frame takes 24 s of its 25, a byte every 8 s.
  ASSERT_TRUE(raw.send(hvx::Data(frame.begin(), frame.end() - 3)));
  ASSERT_TRUE(engine_.runUntil([&] { return budget.unfinishedFrames() == 1; }, 5));
  trickle(frame.size() - 3, 3);
  ASSERT_EQ(countOf(Type::message), 1u);

  // The second, begun at once, gets its own 25 s.
  ASSERT_TRUE(raw.send(hvx::Data(frame.begin(), frame.end() - 4)));
  engine_.runReady();
  // Three of the four missing bytes are sent, at 8, 16 and 24 seconds, so the frame stays one byte
  // short.
  trickle(frame.size() - 4, 3);
  engine_.advance(0.5);
  EXPECT_EQ(countOf(Type::connectionInvalid), 0u) << "24.5 s into the second frame, never idle";
  // Now 25.5 seconds into the frame but only 1.5 since its last byte, so the idle limit cannot be
  // the cause.
  engine_.advance(1);
  ASSERT_EQ(countOf(Type::connectionInvalid), 1u);
  EXPECT_EQ(received_.back().reason, "an unfinished frame took too long");
  EXPECT_EQ(countOf(Type::message), 1u);
  EXPECT_EQ(budget.unfinishedFrames(), 0u);
  EXPECT_TRUE(raw.closedByPeer());
}

// Every read of a connection must come from the process that connected: a child that inherited
// the socket (as one does that execs a granted program after connecting) ends the connection
// with its first byte, and nothing it sent is delivered.
// Bytes a client sends while the daemon is still setting up the accepted connection carry their
// sender too, so the sender check serves them.
TEST_F(IpcTransportTest, BytesSentRightAfterTheAcceptAreServed) {
  listen();
  credentials_->setFallback(tokenFor(2001, 1, "/usr/bin/raw"));
  RawClient raw(kEndpoint);
  ASSERT_TRUE(raw.fd);
  const hvx::Data frame = frameOf(validBody());
  bool sent = false;
  // The hook runs when the server asks for the peer's identity, which puts the frame into the
  // socket before the connection is set up. Setting it after the connect is in time, because the
  // accept waits for the engine to run.
  credentials_->setBeforeIdentifying([&] { sent = raw.send(frame); });
  // Either outcome ends the wait, so a connection closed by mistake fails at once instead of using
  // up the timeout.
  ASSERT_TRUE(engine_.runUntil([&] { return countOf(Type::message) == 1 || countOf(Type::connectionInvalid) > 0; }, 5));
  EXPECT_TRUE(sent);
  EXPECT_EQ(countOf(Type::message), 1u);
  EXPECT_EQ(countOf(Type::connectionInvalid), 0u);
}

TEST_F(IpcTransportTest, BytesFromAnotherProcessThanTheConnectingOneCloseTheConnection) {
  listen();
  credentials_->setFallback(tokenFor(2001, 1, "/usr/bin/granted"));
  RawClient raw(kEndpoint);
  ASSERT_TRUE(raw.fd);
  const hvx::Data frame = frameOf(validBody());
  ASSERT_TRUE(raw.send(frame));
  ASSERT_TRUE(engine_.runUntil([&] { return countOf(Type::message) == 1; }, 5)) << "the connecting process is served";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sends the very frame that was just accepted, so only the sender differs. It leaves
  // by _exit, which skips the exit handlers and buffered output copied from the parent.
  if (child == 0) ::_exit(raw.send(frame) ? 0 : 1);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The parent still holds the socket, so the child's exit does not close the connection; the
  // server must have ended it over the sender.
  ASSERT_TRUE(engine_.runUntil([&] { return countOf(Type::connectionInvalid) == 1; }, 5));
  EXPECT_EQ(countOf(Type::message), 1u);
  EXPECT_EQ(received_.back().reason,
            "bytes sent by pid " + std::to_string(child) + ", not by the process identified at accept");
  EXPECT_TRUE(raw.closedByPeer());
}

// A handler that answers and then cancels its connection: what it sent before the cancel still
// reaches the peer (what the queue sends while handling a message goes out once it returns).
TEST_F(IpcTransportTest, WhatAHandlerSendsBeforeCancellingReachesThePeer) {
  listen();
  onMessage = [](const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event) {
    platform::IpcMessage notice = messageWith("last", hvx::Value(true));
    notice.setKind(platform::FrameKind::event);
    connection->send(std::move(notice));
    std::optional<platform::IpcMessage> reply = QLBraskCreateReply(*event.message);
    connection->sendReply(std::move(*reply));
    connection->cancel();
  };
  auto client = connectAs(tokenFor(1001, 1, "/usr/bin/client"));
  // Empty until the handler has run, which tells a reply that has not come yet from one that came
  // as a failure.
  std::optional<platform::IpcReply> answer;
  client->sendWithReply(messageWith("k", hvx::Value(1)), [&](platform::IpcReply& reply) { answer = std::move(reply); });
  ASSERT_TRUE(engine_.runUntil([&] { return answer.has_value() && !clientDisconnects_.empty(); }, 5));
  EXPECT_TRUE(*answer) << answer->error;
  ASSERT_EQ(clientEvents_.size(), 1u);
  EXPECT_TRUE(QLGetBraskBoolFromDictionary(clientEvents_.front().body(), "last"));
}

// A peer of another user is closed at accept even where the file modes would let it in.
TEST_F(IpcTransportTest, APeerOfAnotherUserIsRefusedWhateverTheFileModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  listen();
  credentials_->setFallback(tokenFor(2001, 1, "/usr/bin/other"));
  // These modes let another user reach the socket file and connect, so that only the check at
  // accept is left to refuse the peer.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(platform::RootDirectory::run().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(platform::IpcSocketPath::pathForEndpoint(kEndpoint).c_str(), 0666), 0);
  const hvx::Data frame = frameOf(validBody());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed before the user, since a process that has given up root can no longer
  // change its group. Each failure has its own exit code, as assertions in the child would not
  // reach the parent's results.
  if (child == 0) {
    // 0: closed without a byte; 1: answered; 2: could not connect; 3: no user change; 4: no end.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    RawClient other(kEndpoint);
    if (!other.fd) ::_exit(2);
    // The result is ignored, because the server may already have closed the connection; what
    // counts is what can be read afterwards.
    other.send(frame);
    pollfd p{other.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) ::_exit(4);
    char byte;
    ::_exit(::recv(other.fd.get(), &byte, 1, 0) > 0 ? 1 : 0);
  }
  int status = -1;
  // Polled with WNOHANG so that the engine keeps running meanwhile. A blocking wait would hold up
  // the accept, and the child would give up after its 5 seconds with code 4.
  ASSERT_TRUE(engine_.runUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(received_.empty());
  EXPECT_EQ(listener_->peerCount(), 0u);
}

TEST(IpcSocketPath, NamesTheSocketAfterTheDigestOfTheEndpoint) {
  // SHA-256("com.vexlo.halvixd.auth"), first 8 bytes.
  const std::string name = platform::IpcSocketPath::fileNameForEndpoint("com.vexlo.halvixd.auth");
  // Eight bytes make 16 hex digits, so the name has 21 characters with its suffix. The literal
  // fixes the derivation: a different digest, length or suffix fails here.
  EXPECT_EQ(name, "316f4e62d19c42bc.sock");
  EXPECT_NE(name, platform::IpcSocketPath::fileNameForEndpoint("com.vexlo.halvixd.query-auth"));
}

}  // namespace
}  // namespace hvxtest
