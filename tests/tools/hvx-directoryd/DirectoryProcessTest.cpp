// hvx-directoryd as a process: its command line, a restart keeping accounts, registrations and
// the CA, and requests that do not decode or never finish leaving it answering others.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DirectoryFixture.h"

namespace hvx::test {
namespace {

using hvx::Value;
using hvx::ValueDictionary;

// Adds two ways around the delivery, a plain HTTP post and a bare socket, because the delivery
// can't be made to send malformed or unfinished requests.
class DirectoryProcessTest : public DirectoryTest {
 protected:
  // Returns 0 when no HTTP answer came at all, for example after a closed connection or a read
  // timeout.
  int rawStatus(const std::string& path, const std::string& body, const httplib::Headers& headers = {}) {
    httplib::Client http("127.0.0.1", server().port());
    http.set_read_timeout(10, 0);
    httplib::Result result = http.Post(path.c_str(), headers, body, "application/x-vexlo-plist");
    return result ? result->status : 0;
  }

  // A connection that sends part of a request and then nothing.
  int stalledConnection(const std::string& start) {
    // The caller owns the descriptor and closes it; until then the server sees an open connection
    // with an unfinished request.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program.
    EXPECT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    return fd;
  }

  // A small request used as a sign of life.
  bool answersABag() { return server().bag(0).has_value(); }
};

TEST_F(DirectoryProcessTest, ARestartKeepsAccountsRegistrationsAndTheCA) {
  const Device device;
  const User user = accountUser("kept@example.com", device);
  ASSERT_EQ(send(registration(device, {&user})).code, 0);
  // SIGKILL leaves the server no chance to save on exit, so whatever is found after the restart
  // was stored before it.
  server().kill9();
  ASSERT_TRUE(server().restart());

  auto signIn = std::make_shared<HVXProfileAuthenticationMessage>();
  signIn->setUsername("kept@example.com");
  signIn->setPassword(hvx::SensitiveString("secret-password"));
  EXPECT_EQ(send(signIn).code, 0) << "the account";
  EXPECT_EQ(server().registrations().size(), 1u) << "the registration";
  // The user's certificate dates from before the kill. A CA made anew at restart would not have
  // issued it, and the request would be refused.
  EXPECT_EQ(send(registration(device, {&user})).code, 0) << "a certificate the CA issued before the restart";
  EXPECT_EQ(server().terminate(), 0) << "SIGTERM exits 0";
}

TEST_F(DirectoryProcessTest, GarbageTruncatedOversizedAndStalledRequestsLeaveItAnswering) {
  EXPECT_EQ(rawStatus("/id-register", "garbage"), 400);
  EXPECT_EQ(rawStatus("/id-register", "bplist00\x01\x02", {}), 400) << "a truncated property list";
  // The length is given because the fourth byte is NUL, where a plain C string would end.
  EXPECT_EQ(rawStatus("/id-register", std::string("\x1f\x8b\x08\x00", 4), {}), 400) << "a truncated gzip member";
  EXPECT_EQ(rawStatus("/id-register", "garbage", {{"Content-Encoding", "gzip"}}), 400) << "not gzip at all";
  // One byte more than 1 MiB: 1,048,576 + 1 = 1,048,577.
  const int oversized = rawStatus("/id-register", std::string((size_t{1} << 20) + 1, 'x'));
  // The server may answer with a status or close the connection while the body is still being
  // sent, which shows up as 0.
  EXPECT_TRUE(oversized == 413 || oversized == 400 || oversized == 0) << oversized;
  EXPECT_EQ(rawStatus("/no-such-request", ""), 404);

  std::vector<int> stalled;
  // These promise 100 body bytes and send 2; the one after them stops inside the request line. All
  // five stay open during the checks below.
  for (int i = 0; i < 4; ++i) stalled.push_back(stalledConnection("POST /id-register HTTP/1.1\r\nContent-Length: 100\r\n\r\nab"));
  stalled.push_back(stalledConnection("GET /bag/0 HT"));
  EXPECT_TRUE(answersABag()) << "while connections stall";
  auto signIn = std::make_shared<HVXProfileAuthenticationMessage>();
  signIn->setUsername("nobody@example.com");
  signIn->setPassword(hvx::SensitiveString("x"));
  // A specific result code, not a timeout, shows that a full sign-in is still processed beside the
  // stalled connections.
  EXPECT_EQ(send(signIn).code, 5012);
  for (int fd : stalled) ::close(fd);
  EXPECT_TRUE(server().running());
  EXPECT_TRUE(answersABag());
}

TEST_F(DirectoryProcessTest, TheAdminInterfaceWantsItsToken) {
  hvx::directoryd::DirectoryAdminClient stranger(server().port(), "not-the-token");
  EXPECT_EQ(stranger.get("/admin/status").status, 401);
  // server().admin() is let in, so the 400s here come from the body: a fault with no key, then a
  // push token that is not hexadecimal.
  EXPECT_EQ(server().admin().post("/admin/faults", {{"code", 5000}}).status, 400) << "a fault without a key";
  EXPECT_EQ(server().admin().post("/admin/devices", {{"push-token", "zz"}}).status, 400);
}

}  // namespace
}  // namespace hvx::test
