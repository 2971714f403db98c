/*
 * Finds a free loopback port pair, starts coturn on it and waits until the server answers a STUN
 * Binding request. start() checks for the program and the temporary directory, then makes up to
 * three attempts through launchOnce(), each choosing its port afresh. The port helpers hold no
 * socket open once they return, so the port is only known to have been free a moment earlier. A
 * failed step leaves its reason in error_, which after three failed attempts describes the last
 * one.
 */
#include "tests/support/TurnServerProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "tests/support/ProgramOnPath.h"

namespace hvx::test {
namespace {

// A UDP port on 127.0.0.1 that is free now, with the next one free too (coturn also listens on
// the port after its own for its alternate address). 0 when none was found.
uint16_t freeTurnPortPair() {
  // Each round lets the kernel pick a UDP port by binding port 0, then tries that port and the
  // next for both UDP and TCP. With 50000 picked, four binds must succeed: 50000 and 50001, each
  // as datagram and as stream.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(probe);
    // The probe is closed by now, as its own binding would make the UDP check below fail. A port
    // of 65535 would wrap to 0 when incremented, and binding 0 succeeds on whatever port the
    // kernel likes, proving nothing.
    if (port == 0 || port >= 65534) continue;
    bool allFree = true;
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
      for (const uint16_t candidate : {port, static_cast<uint16_t>(port + 1)}) {
        const int check = ::socket(AF_INET, type, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(candidate);
        if (check < 0 || ::bind(check, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) allFree = false;
        if (check >= 0) ::close(check);
      }
    }
    if (allFree) return port;
  }
  return 0;
}

// True when a STUN Binding request to 127.0.0.1:port is answered within about 50 ms.
bool answersTurnBinding(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // Type 0x0001, length 0, the magic cookie, a fixed transaction ID.
  const std::array<uint8_t, 20> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 'h', 'v',
                                           'x',  '-',  'r',  'e',  'a',  'd',  'y',  '-',  'o',  'k'};
  bool answered = false;
  if (::sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
      static_cast<ssize_t>(request.size())) {
    pollfd waiting{s, POLLIN, 0};
    std::array<uint8_t, 1500> answer{};
    // A STUN header is 20 bytes, so anything shorter is no answer. The message type is not looked
    // at: a reply of whatever kind shows that the server is up.
    answered = ::poll(&waiting, 1, 50) == 1 && ::recv(s, answer.data(), answer.size(), 0) >= 20;
  }
  ::close(s);
  return answered;
}

}  // namespace

TurnServerProcess::TurnServerProcess(TurnServerOptions options) : options_(std::move(options)) {}

bool TurnServerProcess::start() {
  const std::optional<std::string> program = programOnPath("turnserver");
  if (!program) {
    error_ = "turnserver (coturn) is not installed; scripts/setup installs it";
    return false;
  }
  if (directory_.path().empty()) {
    error_ = "no temporary directory for turnserver";
    return false;
  }
  // A port found free can be taken before coturn binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (launchOnce(*program)) return true;
    // Attempts share the same log, pid and database paths, so a failed one is killed before the
    // next begins.
    kill9();
  }
  return false;
}

bool TurnServerProcess::launchOnce(const std::string& program) {
  port_ = freeTurnPortPair();
  if (port_ == 0) {
    error_ = "no free port pair on 127.0.0.1 for turnserver";
    return false;
  }
  const std::filesystem::path dir = directory_.path();
  std::vector<std::string> arguments = {
      program, "-n", "--listening-ip", "127.0.0.1", "--relay-ip", "127.0.0.1", "--listening-port",
      std::to_string(port_), "--no-tls", "--no-dtls", "--no-cli", "--simple-log", "--no-stdout-log",
      "--log-file", (dir / "turnserver.log").string(), "--pidfile", (dir / "turnserver.pid").string(),
      "--db", (dir / "turndb").string(), "--allow-loopback-peers"};
  if (options_.stunOnly) {
    arguments.emplace_back("--stun-only");
  } else {
    // Long-term credentials need both a user and a realm, so the two are passed together with the
    // mechanism's flag.
    for (const char* flag : {"--lt-cred-mech", "--fingerprint"}) arguments.emplace_back(flag);
    arguments.insert(arguments.end(), {"--user", options_.user + ":" + options_.password, "--realm", options_.realm});
  }
  const bool up = launch(arguments, dir / "turnserver.stderr", [&](const std::vector<std::string>&) {
    return answersTurnBinding(port_);
  });
  // The log named here lies in directory_, which is removed with this object, so it has to be read
  // while the object lives.
  if (!up) error_ = "turnserver did not answer on 127.0.0.1:" + std::to_string(port_) + " (log in " + dir.string() + ")";
  return up;
}

}  // namespace hvx::test
