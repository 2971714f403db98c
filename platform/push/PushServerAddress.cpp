/*
 * Reads the push server's address from a property list and opens a non-blocking TCP socket to it.
 * Both steps pass the host through the same two loopback checks, which parse numbers and never
 * look up a name. The reader reports a problem as a status with a reason; the connect reports it
 * as an invalid descriptor with an error text, and leaves waiting for the connect's end to the
 * caller.
 */
#include "platform/push/PushServerAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/files/PropertyListFile.h"
#include "platform/paths/RootDirectory.h"

namespace platform {
namespace {

bool isLoopbackV4(const std::string& host, in_addr* address) {
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 && (ntohl(address->s_addr) >> 24) == 127;
}

bool isLoopbackV6(const std::string& host, in6_addr* address) {
  return ::inet_pton(AF_INET6, host.c_str(), address) == 1 && IN6_IS_ADDR_LOOPBACK(address);
}

}  // namespace

std::string PushServerAddress::description() const {
  // An IPv6 host has colons of its own, so brackets keep them apart from the port's.
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

PushServerConfiguration readPushServerConfiguration(const std::filesystem::path& file) {
  PushServerConfiguration configuration;
  PropertyListFile::Result read = PropertyListFile::read(file);
  if (read.status == PropertyListFile::Status::missing) return configuration;
  // Refused from here on until all checks pass, so each early return has only to give its reason.
  configuration.status = PushServerConfiguration::Status::refused;
  if (read.status == PropertyListFile::Status::refused) {
    configuration.reason = read.reason;
    return configuration;
  }
  const hvx::Value* host = read.dictionary.find("host");
  const hvx::Value* port = read.dictionary.find("port");
  std::optional<std::string> hostText = host ? host->as<std::string>() : std::nullopt;
  const int64_t portNumber = port ? port->int64Value().value_or(0) : 0;
  in_addr v4{};
  in6_addr v6{};
  if (!hostText || !(isLoopbackV4(*hostText, &v4) || isLoopbackV6(*hostText, &v6))) {
    configuration.reason = "\"host\" is not a numeric loopback address";
    return configuration;
  }
  // Checked before the cast to 16 bits, which would turn 70000 into 4464. An absent or non-integer
  // port is 0 here and is refused too.
  if (portNumber < 1 || portNumber > 65535) {
    configuration.reason = "\"port\" is not an integer from 1 to 65535";
    return configuration;
  }
  configuration.status = PushServerConfiguration::Status::loaded;
  configuration.address = PushServerAddress{*hostText, static_cast<uint16_t>(portNumber)};
  return configuration;
}

std::filesystem::path pushServerConfigurationFile() { return RootDirectory::conf() / "push-server.plist"; }

hvx::UniqueFd startPushServerConnect(const PushServerAddress& address, std::string* error) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  in_addr v4{};
  in6_addr v6{};
  if (isLoopbackV4(address.host, &v4)) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    in->sin_addr = v4;
    length = sizeof(sockaddr_in);
  } else if (isLoopbackV6(address.host, &v6)) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&storage);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(address.port);
    in->sin6_addr = v6;
    length = sizeof(sockaddr_in6);
  } else {
    *error = "not a loopback address: " + address.host;
    return hvx::UniqueFd();
  }
  hvx::UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    *error = std::string("socket: ") + std::strerror(errno);
    return fd;
  }
  // Frames are written whole: a send must not wait for the server's delayed acknowledgement of
  // the one before.
  const int on = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // EINPROGRESS is the normal start of a non-blocking connect, not a failure.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS) {
    *error = "connect to " + address.description() + ": " + std::strerror(errno);
    fd.reset();
  }
  return fd;
}

}  // namespace platform
