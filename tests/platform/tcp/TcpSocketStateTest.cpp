/*
 * Connects TCP socket pairs over loopback in a private network namespace and checks the sequence
 * numbers and socket information read from them. Each test passes a callback to
 * runInPrivateNetworkNamespace; it records its checks, returns the failures, and the test asserts
 * on the result. The first test compares both ends before and after sending data, then confirms
 * that the connection still works. The second passes descriptors that are not connected TCP
 * sockets and expects no numbers and an error code.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tcp/TcpSocketState.h"
#include "tests/support/NetworkNamespaces.h"

namespace {

// A connected loopback pair: the client's and the accepted end.
struct TcpTestPair {
  // -1 marks a descriptor that was not opened, so the destructor can clean up a pair whose setup
  // stopped halfway.
  int listener = -1;
  int client = -1;
  int server = -1;
  ~TcpTestPair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Binds to port 0 so the kernel picks a free port, then getsockname writes that port back into
// address for the connect to use. Returns false at the first failed step, already recorded in
// checks; the descriptors opened so far stay with pair.
bool tcpTestConnect(TcpTestPair& pair, hvx::test::NamespaceChildChecks& checks) {
  pair.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!checks.check(::bind(pair.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        ::listen(pair.listener, 1) == 0 &&
                        ::getsockname(pair.listener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
                    "listen")) {
    return false;
  }
  pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake into the listen backlog, so one thread can connect first
  // and accept afterwards.
  if (!checks.check(::connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect")) {
    return false;
  }
  pair.server = ::accept4(pair.listener, nullptr, nullptr, SOCK_CLOEXEC);
  return checks.check(pair.server >= 0, "accept");
}

// Reads exactly `count` bytes (bounded).
bool tcpTestReadAll(int fd, size_t count) {
  std::vector<char> buffer(count);
  size_t got = 0;
  // At most 100 turns, each waiting up to 100 ms, so a silent peer costs about 10 seconds and not
  // a hang. A turn that receives only part of the data counts too.
  for (int turn = 0; turn < 100 && got < count; ++turn) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    const ssize_t read = ::recv(fd, buffer.data() + got, count - got, 0);
    // Zero means the peer closed its end, so the remaining bytes will not come.
    if (read <= 0) return false;
    got += static_cast<size_t>(read);
  }
  return got == count;
}

}  // namespace

// Each end's next sequence number to send is the other's next to receive, before and after data
// (read or still queued), and reading them leaves the connection carrying data as before.
TEST(TcpSocketState, SequenceNumbersOfBothEndsMeetAndTheConnectionGoesOn) {
  const hvx::test::NamespaceChildResult result = hvx::test::runInPrivateNetworkNamespace([] {
    hvx::test::NamespaceChildChecks checks;
    TcpTestPair pair;
    if (!tcpTestConnect(pair, checks)) return checks.failures();
    int error = 0;
    std::optional<platform::TcpSequenceNumbers> client = platform::tcpSocketSequenceNumbers(pair.client, &error);
    std::optional<platform::TcpSequenceNumbers> server = platform::tcpSocketSequenceNumbers(pair.server, &error);
    if (!checks.check(client && server, std::string("no sequence numbers: ") + std::strerror(error))) {
      return checks.failures();
    }
    // Nothing has been sent yet, so neither direction has bytes in flight that could set the two
    // numbers apart.
    checks.check(client->nextToSend == server->nextToReceive, "client to server");
    checks.check(server->nextToSend == client->nextToReceive, "server to client");

    // 1000 bytes one way, read; 300 the other, left unread.
    const std::vector<char> thousand(1000, 'a'), threeHundred(300, 'b');
    checks.check(::send(pair.client, thousand.data(), thousand.size(), MSG_NOSIGNAL) == 1000, "send 1000");
    checks.check(tcpTestReadAll(pair.server, 1000), "read 1000");
    checks.check(::send(pair.server, threeHundred.data(), threeHundred.size(), MSG_NOSIGNAL) == 300, "send 300");
    // Loopback delivers at once, but the receiver's queue is looked at only once the bytes are in it.
    pollfd queued{pair.client, POLLIN, 0};
    checks.check(::poll(&queued, 1, 2000) == 1, "300 bytes queued");
    std::optional<platform::TcpSequenceNumbers> clientAfter = platform::tcpSocketSequenceNumbers(pair.client);
    std::optional<platform::TcpSequenceNumbers> serverAfter = platform::tcpSocketSequenceNumbers(pair.server);
    if (!checks.check(clientAfter && serverAfter, "no sequence numbers after the data")) return checks.failures();
    // The kernel chooses the starting numbers, so the test checks the distance moved and not an
    // absolute value.
    checks.check(clientAfter->nextToSend - client->nextToSend == 1000, "1000 sent");
    checks.check(clientAfter->nextToSend == serverAfter->nextToReceive, "client to server after");
    checks.check(serverAfter->nextToSend - server->nextToSend == 300, "300 sent");
    // Bytes count as received once they are in the client's queue, so the 300 are included
    // although nobody has read them.
    checks.check(serverAfter->nextToSend == clientAfter->nextToReceive, "300 received, unread");

    // Out of repair mode: both ways still carry data.
    checks.check(tcpTestReadAll(pair.client, 300), "read 300");
    checks.check(::send(pair.client, "z", 1, MSG_NOSIGNAL) == 1 && tcpTestReadAll(pair.server, 1), "a byte more");
    // Starts at -1 so the check passes only if getsockopt really writes 0.
    int repair = -1;
    socklen_t length = sizeof repair;
    checks.check(::getsockopt(pair.client, IPPROTO_TCP, TCP_REPAIR, &repair, &length) == 0 && repair == 0,
                 "left in repair mode");

    std::optional<platform::TcpSocketInfo> info = platform::tcpSocketInfo(pair.client);
    if (checks.check(info.has_value(), "no TCP information")) {
      checks.check(info->state == TCP_ESTABLISHED, "state " + std::to_string(info->state));
      checks.check(info->sendMss > 0 && info->receiveSpace > 0, info->description());
      // rfind with position 0 tests for a prefix; the figures that follow vary from run to run.
      checks.check(info->description().rfind("tcp established rtt ", 0) == 0, info->description());
    }
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

TEST(TcpSocketState, WhatIsNotAConnectedTCPSocketHasNoNumbers) {
  const hvx::test::NamespaceChildResult result = hvx::test::runInPrivateNetworkNamespace([] {
    hvx::test::NamespaceChildChecks checks;
    TcpTestPair pair;
    if (!tcpTestConnect(pair, checks)) return checks.failures();
    // The UDP socket and the pipe do not belong to pair, so they are closed by hand at the end.
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int pipeEnds[2] = {-1, -1};
    checks.check(::pipe(pipeEnds) == 0, "pipe");
    struct Case {
      const char* name;
      int fd;
    };
    for (const Case& c : {Case{"listening", pair.listener}, Case{"UDP", udp}, Case{"pipe", pipeEnds[0]},
                          Case{"no descriptor", -1}}) {
      // Cleared for each case, so a non-zero value must come from this call and not from the case
      // before.
      int error = 0;
      checks.check(!platform::tcpSocketSequenceNumbers(c.fd, &error) && error != 0, std::string(c.name) + " numbers");
      // The listener is left out: it is a TCP socket, and this test asserts nothing about its
      // information.
      if (c.fd != pair.listener) checks.check(!platform::tcpSocketInfo(c.fd), std::string(c.name) + " info");
    }
    ::close(udp);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}
