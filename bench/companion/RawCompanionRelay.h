#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/tunnel/RawTunRoad.h"

namespace hvx::bench::companion {

// The raw road between two companion devices' namespaces: in each, a TUN device with the
// tunnel's MTU relayed to the other over UDP on the veth pair, one AES-256-CTR pass a packet
// (bench/tunnel/RawTunRoad.h); over it, a TCP connection from the first device to an echo on the
// second. The first device's half is driven by the caller's thread (roundTrip), the second's by
// a thread of its own. The caller's thread enters the first namespace only while it makes its
// descriptors.
class RawCompanionRelay {
 public:
  static constexpr uint16_t kWirePort = 45901;
  static constexpr uint16_t kEchoPort = 45902;
  static constexpr auto kDeadline = std::chrono::seconds(10);

  // `firstSpace`/`secondSpace`: the namespaces' names; `firstWire`/`secondWire`: their veth IPv6
  // addresses. Empty when ready, else why not.
  std::string start(const std::string& firstSpace, const std::string& firstWire, const std::string& secondSpace,
                    const std::string& secondWire) {
    std::string failure;
    if (!inNamespace(firstSpace, [&] { failure = makeHalf(first_, 1, firstWire, secondWire); })) return "cannot enter " + firstSpace;
    if (!failure.empty()) return failure;
    std::atomic<int> ready{0};
    std::string secondFailure;
    echo_ = std::thread([&, secondSpace, secondWire, firstWire] {
      if (!enter(secondSpace)) {
        secondFailure = "cannot enter " + secondSpace;
      } else {
        secondFailure = makeHalf(second_, 2, secondWire, firstWire);
      }
      if (secondFailure.empty()) secondFailure = listenForEcho();
      const bool listening = secondFailure.empty();
      ready = listening ? 1 : -1;  // the last touch of start's locals
      if (listening) echoLoop();
    });
    while (ready == 0) std::this_thread::yield();
    if (ready < 0) {
      echo_.join();
      return secondFailure;
    }
    client_ = -1;
    inNamespace(firstSpace, [&] { client_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
    sockaddr_in6 far = tunAddress(2, kEchoPort);
    const int on = 1;
    if (client_ >= 0) ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (client_ < 0 || (::connect(client_, reinterpret_cast<const sockaddr*>(&far), sizeof far) != 0 && errno != EINPROGRESS))
      return "cannot connect over the raw road";
    return "";
  }

  ~RawCompanionRelay() {
    stop_ = true;
    if (echo_.joinable()) echo_.join();
    for (int fd : {client_, listener_, echoFd_, first_.wire, second_.wire})
      if (fd >= 0) ::close(fd);
  }

  // `bytes` to the echo and back whole; false on a mismatch or past the deadline.
  bool roundTrip(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> back(bytes.size());
    size_t sent = 0;
    size_t received = 0;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (received < bytes.size() && std::chrono::steady_clock::now() < deadline) {
      if (sent < bytes.size()) {
        const ssize_t n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      const ssize_t r = ::recv(client_, back.data() + received, back.size() - received, 0);
      if (r > 0) received += static_cast<size_t>(r);
      if (received == bytes.size()) break;
      pollfd p[3] = {{first_.road->tunFd(), POLLIN, 0}, {first_.wire, POLLIN, 0}, {client_, POLLIN, 0}};
      ::poll(p, 3, 10);
      if (!first_.road->relay()) return false;
    }
    return received == bytes.size() && back == bytes;
  }

 private:
  struct Half {
    std::unique_ptr<hvx::bench::tunnel::RawTunRoad> road;
    int wire = -1;
  };

  static sockaddr_in6 tunAddress(uint8_t last, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = hvx::bench::tunnel::RawTunRoad::address(last);
    a.sin6_port = htons(port);
    return a;
  }

  static bool enter(const std::string& space) {
    const int fd = ::open(("/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return entered;
  }

  // Runs `body` with this thread in `space`, then back in the namespace it was in.
  template <class Body>
  static bool inNamespace(const std::string& space, Body body) {
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 || !enter(space)) {
      if (home >= 0) ::close(home);
      return false;
    }
    body();
    const bool back = ::setns(home, CLONE_NEWNET) == 0;
    ::close(home);
    return back;
  }

  static std::string makeHalf(Half& half, uint8_t last, const std::string& local, const std::string& remote) {
    sockaddr_in6 from{};
    sockaddr_in6 to{};
    from.sin6_family = to.sin6_family = AF_INET6;
    from.sin6_port = to.sin6_port = htons(kWirePort);
    if (::inet_pton(AF_INET6, local.c_str(), &from.sin6_addr) != 1 || ::inet_pton(AF_INET6, remote.c_str(), &to.sin6_addr) != 1)
      return "bad veth address";
    half.wire = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (half.wire < 0 || ::bind(half.wire, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(half.wire, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      return "no UDP wire on the veth pair";
    half.road = std::make_unique<hvx::bench::tunnel::RawTunRoad>();
    return half.road->make(half.wire, last, true);
  }

  std::string listenForEcho() {
    sockaddr_in6 at = tunAddress(2, kEchoPort);
    listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 1) != 0)
      return "cannot listen on the raw road";
    return "";
  }

  // The second device: relays, accepts the one connection and writes back what it reads.
  void echoLoop() {
    uint8_t buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p[3] = {{second_.road->tunFd(), POLLIN, 0}, {second_.wire, POLLIN, 0}, {echoFd_ >= 0 ? echoFd_ : listener_, POLLIN, 0}};
      ::poll(p, 3, 10);
      if (!second_.road->relay()) return;
      if (echoFd_ < 0) echoFd_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (echoFd_ < 0) continue;
      const int on = 1;
      ::setsockopt(echoFd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      const ssize_t n = ::recv(echoFd_, buffer, sizeof buffer, 0);
      for (ssize_t written = 0; n > 0 && written < n && !stop_;) {
        const ssize_t w = ::send(echoFd_, buffer + written, static_cast<size_t>(n - written), MSG_NOSIGNAL);
        if (w > 0) written += w;
        if (!second_.road->relay()) return;
      }
    }
  }

  Half first_;
  Half second_;
  int client_ = -1;
  int listener_ = -1;
  int echoFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread echo_;
};

}  // namespace hvx::bench::companion
