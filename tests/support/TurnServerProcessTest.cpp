/*
 * Runs a real coturn through TurnServerProcess and checks it from outside with a Binding request
 * of its own, in both STUN-only and credential mode. It also checks that the process ends with its
 * object, and that a PATH without turnserver yields a readable error. The first two cases need
 * turnserver installed on the host.
 */
#include "tests/support/TurnServerProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// The type of the answer to a Binding request sent to 127.0.0.1:port over UDP, if one came.
std::optional<uint16_t> turnProcessTestBindingAnswer(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const std::array<uint8_t, 20> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2,
                                           3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  std::optional<uint16_t> type;
  ::sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  pollfd waiting{s, POLLIN, 0};
  std::array<uint8_t, 1500> answer{};
  // Waits up to two seconds; on a timeout or an answer shorter than the 20-byte STUN header, the
  // type stays empty.
  if (::poll(&waiting, 1, 2000) == 1 && ::recv(s, answer.data(), answer.size(), 0) >= 20) {
    // STUN fields are big-endian: bytes 0x01 0x01 give 0x0101, the Binding success response.
    type = static_cast<uint16_t>(answer[0] << 8 | answer[1]);
  }
  ::close(s);
  return type;
}

// Restores PATH when a case has changed it.
class TurnProcessTestPath {
 public:
  // The old value is copied into saved_ before the body runs, because setenv may invalidate the
  // pointer getenv returned.
  explicit TurnProcessTestPath(const char* value) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value, 1);
  }
  ~TurnProcessTestPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

}  // namespace

TEST(TurnServerProcessTest, AStunOnlyServerAnswersABindingRequestAndGoesWithItsObject) {
  // Declared outside the inner scope so that the pid can still be checked after the server's
  // destructor has run.
  pid_t pid = -1;
  {
    hvx::test::TurnServerProcess server;
    ASSERT_TRUE(server.start()) << server.error();
    pid = server.pid();
    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(turnProcessTestBindingAnswer(server.port()), std::optional<uint16_t>(0x0101));
  }
  // Signal 0 delivers nothing and only tests that the pid exists. An unreaped child still counts
  // as existing, so the destructor must also have waited for it.
  EXPECT_NE(::kill(pid, 0), 0) << "turnserver " << pid << " outlived its object";
}

TEST(TurnServerProcessTest, WithCredentialsItStillAnswersBindingRequests) {
  hvx::test::TurnServerProcess server(hvx::test::TurnServerOptions{.stunOnly = false});
  ASSERT_TRUE(server.start()) << server.error();
  EXPECT_EQ(turnProcessTestBindingAnswer(server.port()), std::optional<uint16_t>(0x0101));
}

TEST(TurnServerProcessTest, AMissingTurnserverIsAClearFailure) {
  // Must be in place before start(), which searches PATH.
  TurnProcessTestPath empty("/nonexistent-hvx-path");
  hvx::test::TurnServerProcess server;
  EXPECT_FALSE(server.start());
  EXPECT_NE(server.error().find("not installed"), std::string::npos) << server.error();
}
