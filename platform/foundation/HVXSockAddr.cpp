/*
 * Compares, classifies, prints and builds IPv4 and IPv6 socket addresses. Each function picks the
 * structure to read from the family field, then works on the bytes in network order, converting
 * only where a number is printed or taken from the caller. Full equality is built on address
 * equality, and the string form for logs on the buffer form.
 */
#include "platform/foundation/HVXSockAddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const sockaddr_in6& asIPv6(const sockaddr* sa) { return *reinterpret_cast<const sockaddr_in6*>(sa); }
const sockaddr_in& asIPv4(const sockaddr* sa) { return *reinterpret_cast<const sockaddr_in*>(sa); }

// The port stays in network byte order, which is enough for comparing two ports but not for
// printing one.
uint16_t portOf(const sockaddr* sa) {
  return sa->sa_family == AF_INET6 ? asIPv6(sa).sin6_port : asIPv4(sa).sin_port;
}

// Appends the text form of the eight groups, shortening the first zero run only.
void writeIPv6Groups(char* out, size_t size, const in6_addr& address) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);
  size_t used = 0;
  auto append = [&](const char* format, unsigned value) {
    // snprintf returns the length it wanted, so `used` can pass `size` after a cut; without this
    // test `size - used` would wrap round.
    if (used >= size) return;
    int written = std::snprintf(out + used, size - used, format, value);
    if (written > 0) used += static_cast<size_t>(written);
  };
  out[0] = '\0';
  bool shortened = false;
  for (int i = 0; i < 8; ++i) {
    if (!shortened && groups[i] == 0) {
      shortened = true;
      // Writes only one colon, because the next group brings its own: 1,0,0,...,5 becomes "1" ":"
      // ":5", that is "1::5". A lone zero group is shortened as well.
      append(":", 0);
      while (i + 1 < 8 && groups[i + 1] == 0) ++i;
      // A run that reaches the last group has no follower to bring the second colon, so it is
      // added here: all zeros gives "::".
      if (i + 1 == 8) {
        append(":", 0);
        return;
      }
      continue;
    }
    append(i == 0 ? "%x" : ":%x", groups[i]);
  }
}

}  // namespace

bool HVXSockAddrIsEqualAddress(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET6) return std::memcmp(&asIPv6(a).sin6_addr, &asIPv6(b).sin6_addr, 16) == 0;
  return asIPv4(a).sin_addr.s_addr == asIPv4(b).sin_addr.s_addr;
}

bool HVXSockAddrIsEqual(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family || portOf(a) != portOf(b)) return false;
  return HVXSockAddrIsEqualAddress(a, b);
}

bool HVXSockAddrHasAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET6) {
    static const in6_addr kAny{};
    // Zero is the same in both byte orders, so neither field needs converting.
    return asIPv6(sa).sin6_port != 0 && std::memcmp(&asIPv6(sa).sin6_addr, &kAny, 16) != 0;
  }
  if (sa->sa_family == AF_INET) return asIPv4(sa).sin_port != 0 && asIPv4(sa).sin_addr.s_addr != 0;
  return false;
}

bool HVXSockAddrIsLinkLocal(const sockaddr* sa) {
  if (sa->sa_family == AF_INET6) {
    const uint8_t* bytes = asIPv6(sa).sin6_addr.s6_addr;
    // A /10 prefix covers the first byte and the top two bits of the second: fe80 to febf pass,
    // while fec0 gives 0xC0 and fails.
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
  }
  if (sa->sa_family == AF_INET) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&asIPv4(sa).sin_addr.s_addr);
    return bytes[0] == 169 && bytes[1] == 254;
  }
  return false;
}

char* HVXIPv4AddressToString(char* buffer, uint32_t address) {
  if (!buffer) return nullptr;
  std::snprintf(buffer, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                address & 0xFF);
  return buffer;
}

std::string HVXSockAddrText(const sockaddr* sa) {
  // Starts empty because a null `sa` makes the call below return without writing.
  char text[kHVXSockAddrStringSize] = "";
  HVXSockAddrToString(text, sa);
  return text;
}

char* HVXSockAddrToString(char* buffer, const sockaddr* sa) {
  if (!buffer || !sa) return nullptr;
  if (sa->sa_family == AF_INET6) {
    char groups[48];
    writeIPv6Groups(groups, sizeof groups, asIPv6(sa).sin6_addr);
    // At most 47 characters ("[" 39 "]:" 5); formatted apart so the caller's 48 always suffice.
    char text[72];
    std::snprintf(text, sizeof text, "[%s]:%u", groups, unsigned{ntohs(asIPv6(sa).sin6_port)});
    // 47 characters and the terminator exactly fill the caller's 48.
    const size_t length = std::min<size_t>(std::strlen(text), 47);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return buffer;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(&asIPv4(sa).sin_addr.s_addr);
  std::snprintf(buffer, 48, "%u.%u.%u.%u:%u", unsigned{bytes[0]}, unsigned{bytes[1]}, unsigned{bytes[2]},
                unsigned{bytes[3]}, unsigned{ntohs(asIPv4(sa).sin_port)});
  return buffer;
}

sockaddr_in* HVXSockAddrMakeIPv4(uint32_t address, uint16_t port, sockaddr_in* out, socklen_t* length) {
  if (length) {
    // Checked before the first write, so a refusal leaves both `out` and `*length` as they were.
    if (*length < sizeof(sockaddr_in)) return nullptr;
    *length = sizeof(sockaddr_in);
  }
  std::memset(out, 0, sizeof(sockaddr_in));
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  out->sin_addr.s_addr = htonl(address);
  return out;
}
