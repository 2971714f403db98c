/*
 * Builds IPv4 and IPv6 socket addresses from text and a host-order port, each in zeroed storage
 * returned by value, and views them as the generic type that socket calls take.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

// Socket addresses for the global link's suites.
namespace hvx::globallink_test {

inline sockaddr_storage v4(const char* address, uint16_t port) {
  sockaddr_storage storage{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  inet_pton(AF_INET, address, &sin->sin_addr);
  return storage;
}

inline sockaddr_storage v6(const char* address, uint16_t port) {
  sockaddr_storage storage{};
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  inet_pton(AF_INET6, address, &sin6->sin6_addr);
  return storage;
}

// The pointer refers to the argument itself, so it must not outlive that storage.
inline const sockaddr* sa(const sockaddr_storage& storage) { return reinterpret_cast<const sockaddr*>(&storage); }

}  // namespace hvx::globallink_test
