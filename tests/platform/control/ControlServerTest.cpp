/*
 * Drives the control server over real Unix sockets and checks what it answers, when it closes a
 * connection and whom it turns away. The test's client sends raw bytes, and its waits run the test
 * engine, which gives the server its turn to accept, read and reply. The fixture registers one
 * command that answers at once and one whose responder the test holds, so that an answer can be
 * placed at a chosen moment. Time limits are tested by advancing the engine's time.
 */
#include "platform/control/ControlServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>

#include "platform/base/UniqueFd.h"
#include "platform/control/ControlFrame.h"
#include "platform/control/ControlFrameDecoder.h"
#include "platform/control/ControlProtocol.h"
#include "platform/unixsocket/DirectorySocketAddress.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::ControlCommandRegistry;
using platform::ControlReply;
using platform::ControlRequest;
using platform::ControlResponder;
using platform::ControlServer;

// Dereferences the encoder's result unchecked, so it is only for dictionaries below the frame
// limit.
hvx::Data frameFor(const hvx::ValueDictionary& dictionary) { return *platform::ControlFrame::encode(dictionary); }

// A client speaking raw bytes, so tests can send what hvxctl never would. Waits run the test
// engine (which serves the server) for at most 5 s of real time.
class RawClient {
 public:
  RawClient(platform::TestEngine& engine, const std::filesystem::path& run) : engine_(engine) {
    platform::DirectorySocketAddress address(run, std::string(platform::ControlProtocol::kSocketName));
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Only recorded, since GoogleTest's ASSERT macros return from the function and cannot be used
    // in a constructor. A connection succeeds as soon as the kernel queues it on the listening
    // socket, so connected() does not yet mean that the server has accepted it; tests that need
    // this wait for connectionCount().
    connected_ = address.valid() && ::connect(fd_.get(), address.address(), address.length()) == 0;
  }

  bool connected() const { return connected_; }
  // With MSG_NOSIGNAL a closed peer makes the send fail, where SIGPIPE would end the whole test
  // program.
  void send(const hvx::Data& bytes) { ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  void send(const ControlRequest& request) { send(frameFor(request.toDictionary())); }
  // Closes the sending half only: the server sees the end of the input, and replies can still be
  // received.
  void finishSending() { ::shutdown(fd_.get(), SHUT_WR); }

  // The next reply, or absent when the server closed the connection first.
  std::optional<ControlReply> reply() {
    for (;;) {
      hvx::Data body;
      // Looks at the buffered bytes before the socket, because one read can bring several replies.
      // If two arrive together, the second call returns the second one without reading again.
      if (decoder_.next(body) == platform::ControlFrameDecoder::Status::frame) {
        auto dictionary = platform::ControlFrame::decodeBody(body);
        if (!dictionary) return std::nullopt;
        return ControlReply::fromDictionary(*dictionary);
      }
      // Absent also when 5 s pass without a byte; closed_ then stays false.
      if (closed_ || !readSome()) return std::nullopt;
    }
  }

  // True when the server closes the connection (after any replies still in flight).
  bool closedByServer() {
    // Replies that arrive meanwhile are kept in the decoder, and a later reply() can still return
    // them. A wait that times out ends the loop with closed_ false, so a server that keeps the
    // connection open gives false.
    while (!closed_) {
      if (!readSome()) break;
    }
    return closed_;
  }

 private:
  bool readSome() {
    const bool readable = engine_.runUntil(
        [&] {
          // A time-out of 0 makes poll() only look. Blocking here would stop the engine, and with
          // it the server whose bytes are awaited. A closed connection also makes poll() return at
          // once, so the wait ends on a close too.
          pollfd p{fd_.get(), POLLIN, 0};
          return ::poll(&p, 1, 0) > 0;
        },
        5.0);
    if (!readable) return false;
    uint8_t buffer[4096];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    // Zero is an orderly close and a negative value an error such as a reset; both count as
    // closed.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    decoder_.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    return true;
  }

  platform::TestEngine& engine_;
  hvx::UniqueFd fd_;
  bool connected_ = false;
  bool closed_ = false;
  platform::ControlFrameDecoder decoder_;
};

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_->add({"echo", "echo WORD", "answers its first word", [](const ControlRequest& request, ControlResponder r) {
                      if (request.arguments().empty()) {
                        r.fail("nothing to echo");
                      } else {
                        r.succeed(hvx::Value(request.arguments().front()));
                      }
                    }});
    // Keeps the responder; the test answers later.
    registry_->add({"later", "later", "answers when the test says", [this](const ControlRequest&, ControlResponder r) {
                      // A second "later" would replace a responder still held, and the replaced
                      // one would answer with an error.
                      held_.emplace(std::move(r));
                    }});
  }

  std::unique_ptr<ControlServer> start() {
    std::string error;
    auto server = ControlServer::start(root_.run(), registry_, &error);
    // A failed start is reported here but null is still returned, so a test should check the
    // pointer before using it.
    EXPECT_TRUE(server) << error;
    return server;
  }

  // Members are destroyed in reverse order, so the engine outlives the held responder, the
  // registry and the directory.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<ControlCommandRegistry> registry_ = std::make_shared<ControlCommandRegistry>();
  std::optional<ControlResponder> held_;
};

TEST_F(ControlServerTest, AnswersRequestsOneByOneOnOneConnection) {
  auto server = start();
  ASSERT_TRUE(server);
  RawClient client(engine_, root_.run());
  ASSERT_TRUE(client.connected());
  // All three requests are sent before the first wait, so the server finds them waiting together
  // and has to answer them in turn.
  client.send(ControlRequest("echo", {"one"}));
  client.send(ControlRequest("nope"));
  client.send(ControlRequest("echo", {"two"}));
  auto first = client.reply();
  auto second = client.reply();
  auto third = client.reply();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->result, hvx::Value("one"));
  EXPECT_FALSE(second->ok) << "an unknown command is answered and the connection kept";
  EXPECT_EQ(third->result, hvx::Value("two"));
}

TEST_F(ControlServerTest, ALaterAnswerKeepsTheOrderOfRequests) {
  auto server = start();
  ASSERT_TRUE(server);
  RawClient client(engine_, root_.run());
  client.send(ControlRequest("later"));
  client.send(ControlRequest("echo", {"after"}));
  // Until the engine has run the handler there is no responder to answer through.
  ASSERT_TRUE(engine_.runUntil([&] { return held_.has_value(); }, 5.0));
  // The second request waits for the first's answer, which comes from another queue.
  platform::Queue::serial("com.example.answer").async([this] { held_->succeed(hvx::Value("first")); });
  auto first = client.reply();
  auto second = client.reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->result, hvx::Value("first"));
  EXPECT_EQ(second->result, hvx::Value("after"));
}

TEST_F(ControlServerTest, ResponderDroppedByTheCommandStillAnswers) {
  // The registry is shared with the server, so a command added here can be called by its clients.
  registry_->add({"forget", "forget", "drops its responder", [](const ControlRequest&, ControlResponder) {}});
  auto server = start();
  RawClient client(engine_, root_.run());
  client.send(ControlRequest("forget"));
  auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, "the command gave no reply");
}

struct BadInput {
  const char* name;
  hvx::Data bytes;
  bool answered;  // a well-formed dictionary that is not a request gets an error reply
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ControlServerBadInput : public ControlServerTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(ControlServerBadInput, NeverCrashesAndClosesOnlyOnMalformedFrames) {
  auto server = start();
  ASSERT_TRUE(server);
  RawClient client(engine_, root_.run());
  client.send(GetParam().bytes);
  if (GetParam().answered) {
    auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    // A further request on the same connection shows that it stayed open and that the server still
    // finds the frame boundaries.
    client.send(ControlRequest("echo", {"still here"}));
    auto next = client.reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result, hvx::Value("still here"));
  } else {
    EXPECT_TRUE(client.closedByServer());
    // The client seeing the close is not enough: the server must also give the connection's slot
    // back.
    EXPECT_TRUE(engine_.runUntil([&] { return server->connectionCount() == 0; }, 5.0));
  }
}

hvx::Data withHeader(hvx::Data body) {
  const auto n = static_cast<uint32_t>(body.size());
  // The length goes first, high byte first: a body of 5 bytes gets the header 0, 0, 0, 5.
  hvx::Data out{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                static_cast<uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The bare text line has no header, so its first four letters are read as the length 0x6C6F636B,
// about 1.8 billion, and refused. The same text behind a correct header passes the length check
// and fails only as a property list.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlServerBadInput,
    ::testing::Values(BadInput{"zero_length", {0, 0, 0, 0}, false},
                      BadInput{"huge_length", {0xFF, 0xFF, 0xFF, 0xFF}, false},
                      BadInput{"not_a_property_list", withHeader({'l', 'o', 'c', 'k', '\n'}), false},
                      BadInput{"text_line", {'l', 'o', 'c', 'k', '\n'}, false},
                      BadInput{"no_command", frameFor({{"arguments", hvx::Value(hvx::Value::Array{})}}), true},
                      BadInput{"command_not_text", frameFor({{"command", hvx::Value(7)}}), true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(ControlServerTest, ClientThatStopsSendingGetsItsAnswersThenTheClose) {
  auto server = start();
  RawClient client(engine_, root_.run());
  client.send(ControlRequest("later"));
  client.send(ControlRequest("echo", {"bye"}));
  // The input ends while both answers are still owed, the first one held by the test. The end of
  // input must therefore not close the connection before the replies are out.
  client.finishSending();
  ASSERT_TRUE(engine_.runUntil([&] { return held_.has_value(); }, 5.0));
  held_->succeed(hvx::Value("late"));
  auto first = client.reply();
  auto second = client.reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->result, hvx::Value("late"));
  EXPECT_EQ(second->result, hvx::Value("bye"));
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(ControlServerTest, SocketIsOnlyForTheOwnerAndGoesWithTheServer) {
  auto server = start();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->socketPath(), root_.run() / "control.sock");
  struct stat info {};
  // lstat() looks at the entry itself and would not follow a symbolic link.
  ASSERT_EQ(::lstat(server->socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  server.reset();
  // The path is built anew because the server that could name it is gone.
  EXPECT_NE(::lstat((root_.run() / "control.sock").c_str(), &info), 0);
}

TEST_F(ControlServerTest, StaleSocketIsReplacedButALiveServerIsNot) {
  {
    // A socket file with nobody listening, as a killed daemon leaves it.
    platform::DirectorySocketAddress address(root_.run(), "control.sock");
    // Closing the descriptor at the end of the block leaves the bound path in the directory, since
    // close() does not remove a socket file.
    hvx::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(stale.get(), address.address(), address.length()), 0);
  }
  auto server = start();
  ASSERT_TRUE(server);
  std::string error;
  EXPECT_FALSE(ControlServer::start(root_.run(), registry_, &error));
  EXPECT_NE(error.find("another daemon"), std::string::npos) << error;
  RawClient client(engine_, root_.run());
  client.send(ControlRequest("echo", {"first server"}));
  auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok) << "the refused second server left the first one's socket alone";
}

TEST_F(ControlServerTest, WorksUnderARootLongerThanASocketPath) {
  hvx::test::TemporaryRoot longRoot({.below = std::string(150, 'r')});
  // Makes sure the case is a real one: on Linux sun_path has 108 bytes, and the directory name
  // alone has 150 characters.
  ASSERT_GT(longRoot.run().string().size(), sizeof(sockaddr_un::sun_path));
  std::string error;
  auto server = ControlServer::start(longRoot.run(), registry_, &error);
  ASSERT_TRUE(server) << error;
  RawClient client(engine_, longRoot.run());
  ASSERT_TRUE(client.connected());
  client.send(ControlRequest("echo", {"long"}));
  auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, hvx::Value("long"));
}

// One connection beyond the limit is told why it is not served, and is closed once its client
// has finished; while that refusal is out, others are closed at once; the clients in the
// slots are served all along.
TEST_F(ControlServerTest, OneClientBeyondTheLimitIsRefusedWithAReason) {
  auto server = start();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i < platform::ControlProtocol::kMaxConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(engine_, root_.run()));
  }
  // Connecting only queues a client in the kernel. Once the count is reached the server has taken
  // them all in, and the next client is certainly the one beyond the limit.
  ASSERT_TRUE(engine_.runUntil([&] { return server->connectionCount() == platform::ControlProtocol::kMaxConnections; }, 5.0));

  RawClient refused(engine_, root_.run());
  refused.send(ControlRequest("echo", {"not served"}));
  std::optional<ControlReply> reason = refused.reply();
  ASSERT_TRUE(reason);
  EXPECT_FALSE(reason->ok);
  // The text spells out the limit as 16, so a change of kMaxConnections has to be matched here.
  EXPECT_EQ(reason->error, "the daemon serves 16 control clients already; try again later");
  RawClient closedAtOnce(engine_, root_.run());
  EXPECT_FALSE(closedAtOnce.reply()) << "the one refusal is still out";
  // The refusal occupies its place until its client stops sending; only then can another client be
  // told the reason.
  refused.finishSending();
  EXPECT_TRUE(refused.closedByServer());

  RawClient next(engine_, root_.run());
  // This client has sent nothing, so the refusal does not wait for a request.
  std::optional<ControlReply> again = next.reply();
  ASSERT_TRUE(again) << "the refusal's slot is free again";
  EXPECT_FALSE(again->ok);

  clients.front()->send(ControlRequest("echo", {"served"}));
  auto reply = clients.front()->reply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  // Refused connections are not part of the count.
  EXPECT_EQ(server->connectionCount(), platform::ControlProtocol::kMaxConnections);
}

// A connection that sends and receives nothing for the idle time-out is closed; every request
// restarts the time, and one whose answer is still being worked on keeps the connection.
TEST_F(ControlServerTest, AnIdleConnectionIsClosedAfterTheIdleTimeOut) {
  std::string error;
  auto server = ControlServer::start(root_.run(), registry_, ControlServer::Options{5.0}, &error);
  ASSERT_TRUE(server) << error;
  RawClient client(engine_, root_.run());
  ASSERT_TRUE(engine_.runUntil([&] { return server->connectionCount() == 1; }, 5.0));

  // Four of the 5 s pass, then a request. Another 4 s make 8 s since the connection but only 4 s
  // since the request, so it stays open.
  engine_.advance(4);
  client.send(ControlRequest("echo", {"still here"}));
  ASSERT_TRUE(client.reply());
  engine_.advance(4);
  EXPECT_EQ(server->connectionCount(), 1u) << "the request restarted the time";

  client.send(ControlRequest("later", {}));
  ASSERT_TRUE(engine_.runUntil([&] { return held_.has_value(); }, 5.0));
  // Four times the idle time-out, with an answer still owed.
  engine_.advance(20);
  EXPECT_EQ(server->connectionCount(), 1u) << "a request being answered is not idling";
  held_->succeed(hvx::Value("done"));
  held_.reset();
  ASSERT_TRUE(client.reply());

  // The time starts again with the answer: 4.5 s is still below the limit of 5 s, and 5.5 s is
  // past it.
  engine_.advance(4.5);
  EXPECT_EQ(server->connectionCount(), 1u);
  engine_.advance(1);
  EXPECT_EQ(server->connectionCount(), 0u);
  EXPECT_TRUE(client.closedByServer());
}

// A connection that leaves a frame unfinished is closed once the frame time limit has passed
// since the frame's first byte, however steadily its bytes come (never idle); the clock runs
// only while the frame is the client's to send, not while an earlier request is answered.
TEST_F(ControlServerTest, AFrameTricklingInIsClosedAtTheFrameTimeLimit) {
  std::string error;
  // The first number is the idle time-out of 5 s, the second the frame time limit of 8 s.
  auto server = ControlServer::start(root_.run(), registry_, ControlServer::Options{5.0, 8.0}, &error);
  ASSERT_TRUE(server) << error;
  RawClient client(engine_, root_.run());
  ASSERT_TRUE(engine_.runUntil([&] { return server->connectionCount() == 1; }, 5.0));
  const hvx::Data later = frameFor(ControlRequest("later", {}).toDictionary());
  const hvx::Data echo = frameFor(ControlRequest("echo", {"done"}).toDictionary());
  auto sendByte = [&](size_t at) {
    client.send(hvx::Data(echo.begin() + at, echo.begin() + at + 1));
    // Lets the server read the byte at the present engine time, before the test moves the time on.
    engine_.runReady();
  };

  // A request the test answers late, with the first byte of the next one behind it.
  hvx::Data bytes = later;
  bytes.push_back(echo.front());
  client.send(bytes);
  ASSERT_TRUE(engine_.runUntil([&] { return held_.has_value(); }, 5.0));
  // This is longer than both limits although the next frame has begun, and the reply below shows
  // that the connection survived.
  engine_.advance(20);
  held_->succeed(hvx::Value("late"));
  held_.reset();
  ASSERT_TRUE(client.reply());

  // From the answer on, the next frame has 8 s, a byte every 4 s.
  engine_.advance(4);
  sendByte(1);
  engine_.advance(3.5);
  sendByte(2);
  EXPECT_EQ(server->connectionCount(), 1u) << "7.5 s into the frame, never idle";
  // The time comes to 4 + 3.5 + 1 = 8.5 s, past the 8 s limit. The last byte came only 1 s ago, so
  // the idle time-out of 5 s cannot be what closes the connection.
  engine_.advance(1);
  EXPECT_EQ(server->connectionCount(), 0u);
  EXPECT_TRUE(client.closedByServer());

  // A frame sent whole is served, however short the limit.
  RawClient whole(engine_, root_.run());
  whole.send(ControlRequest("echo", {"whole"}));
  auto reply = whole.reply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
}

TEST_F(ControlServerTest, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto server = start();
  ASSERT_TRUE(server);
  // Let the other user reach the socket, so that only the peer check stands in its way.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root_.run().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(server->socketPath().c_str(), 0666), 0);
  const std::string path = server->socketPath().string();
  // The child fills in a plain sockaddr_un, so the path must fit together with its terminating
  // zero.
  ASSERT_LT(path.size(), sizeof(sockaddr_un::sun_path));
  // Built before the fork, so that the child needs little more than system calls.
  const hvx::Data request = frameFor(ControlRequest("echo", {"x"}).toDictionary());

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Exit code 3 means that the user could not be changed, and 4 that nothing came within 5 s. The
  // group is changed first because the process may no longer do so once it has given up root.
  // _exit() leaves without running the exit handlers copied from the parent.
  if (child == 0) {
    // 0: closed without a reply; 1: answered; 2: could not connect.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) ::_exit(4);
    char byte;
    ::_exit(::recv(fd, &byte, 1, 0) <= 0 ? 0 : 1);
  }
  int status = -1;
  // WNOHANG keeps the engine running between looks; a blocking wait would stop the server the
  // child is waiting for. The child waits at most 5 s for an answer, which fits into the 10 s
  // here.
  ASSERT_TRUE(engine_.runUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10.0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's request was not refused";
}

}  // namespace
