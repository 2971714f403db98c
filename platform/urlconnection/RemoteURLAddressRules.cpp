/*
 * Decides which addresses a libcurl transfer may connect to, and enforces that when a socket is
 * opened, after name resolution. applyTo hands the rules object to libcurl, whose open-socket
 * callback asks refusal() about the resolved address and creates the socket only when the answer
 * is an empty string. refusal() consults the allowed set first, then the IPv4 or IPv6 range
 * checks. Refusals travel as text throughout, with empty meaning permitted. The set is filled in
 * the constructor and only read afterwards.
 */
#include "platform/urlconnection/RemoteURLAddressRules.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "platform/files/PropertyListFile.h"
#include "platform/log/QLLog.h"
#include "platform/paths/RootDirectory.h"
#include "platform/strings/AsciiCase.h"

namespace platform {
namespace {

// Takes the address in host byte order, so callers holding network-order bytes must convert with
// ntohl first.
std::string remoteURLIPv4Refusal(uint32_t address) {
  const auto in = [address](uint32_t network, int bits) {
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (address & mask) == network;
  };
  if (in(0x00000000, 8)) return "an unspecified address";
  if (in(0x7F000000, 8)) return "a loopback address";
  if (in(0xA9FE0000, 16)) return "a link-local address";
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10)) return "a private address";
  if (in(0xE0000000, 4)) return "a multicast address";
  if (in(0xF0000000, 4)) return "a reserved or broadcast address";
  return std::string();
}

// The IPv4 address an IPv6 address stands for, where its form carries one: mapped
// (::ffff:0:0/96), translated (::ffff:0:0:0/96), compatible (::/96), the well-known and the
// local-use translation prefixes (64:ff9b::/96, 64:ff9b:1::/48 with the address in its last 32
// bits) and 6to4 (2002::/16, the address in bits 16 to 47). The unspecified and loopback
// addresses are IPv6's own.
std::optional<uint32_t> remoteURLEmbeddedIPv4(const in6_addr& address) {
  const uint8_t* b = address.s6_addr;
  static const uint8_t kZero[16] = {};
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const uint8_t kTranslated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
  static const uint8_t kWellKnownPrefix[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  static const uint8_t kLocalUsePrefix[6] = {0, 0x64, 0xFF, 0x9B, 0, 0x01};
  // Copies the bytes because offset 2 need not be aligned for a uint32_t, and returns host order
  // as remoteURLIPv4Refusal expects.
  const auto read = [b](size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, b + at, 4);
    return ntohl(value);
  };
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return std::nullopt;
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kTranslated, 12) == 0 || std::memcmp(b, kZero, 12) == 0 ||
      std::memcmp(b, kWellKnownPrefix, 12) == 0 || std::memcmp(b, kLocalUsePrefix, 6) == 0) {
    return read(12);
  }
  // For 2002:7f00:1::, bytes 2 to 5 are 7F 00 00 01, which gives 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return read(2);
  return std::nullopt;
}

std::string remoteURLIPv4Text(uint32_t address) {
  in_addr v4{};
  v4.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &v4, text, sizeof text);
  return text;
}

std::string remoteURLIPv6Refusal(const in6_addr& address) {
  const uint8_t* b = address.s6_addr;
  static const uint8_t kZero[16] = {};
  if (std::memcmp(b, kZero, 16) == 0) return "an unspecified address";
  if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return "a loopback address";
  if (const std::optional<uint32_t> embedded = remoteURLEmbeddedIPv4(address)) {
    std::string refusal = remoteURLIPv4Refusal(*embedded);
    return refusal.empty() ? refusal : refusal + " in IPv6 form";
  }
  // The /10 prefix ends inside the second byte, so only its top two bits count: fe80 through febf
  // match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "a link-local address";
  if ((b[0] & 0xFE) == 0xFC) return "a unique-local address";
  if (b[0] == 0xFF) return "a multicast address";
  return std::string();
}

// Yields the text used as the lookup key in the allowed set; a family other than IPv4 or IPv6
// gives an empty string.
std::string remoteURLAddressText(const struct sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

curl_socket_t remoteURLOpenSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* address) {
  const auto* rules = static_cast<const RemoteURLAddressRules*>(clientp);
  // Only sockets for outgoing connections are opened; any other purpose fails.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const std::string refusal = rules->refusal(&address->addr, address->addrlen);
  if (!refusal.empty()) {
    QLWarn("Remote URL load refused: %@ is %@", remoteURLAddressText(&address->addr), refusal);
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the descriptor from leaking into a program this process executes.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

RemoteURLAddressRules RemoteURLAddressRules::fromConfiguration(std::string* reason) {
  const PropertyListFile::Result file = PropertyListFile::read(RootDirectory::conf() / "remote-url.plist");
  if (file.status != PropertyListFile::Status::loaded) {
    // A missing file leaves `reason` untouched; only a refused one is reported. Either way no
    // address is exempted.
    if (reason && file.status == PropertyListFile::Status::refused) *reason = file.reason;
    return RemoteURLAddressRules();
  }
  std::set<std::string> allowed;
  const hvx::Value* list = file.dictionary.find("AllowedAddresses");
  if (list && list->arrayValue()) {
    for (const hvx::Value& entry : *list->arrayValue()) {
      const std::string* text = entry.stringValue();
      if (!text) continue;
      // A malformed entry does not stop the loading: it is still inserted here and the constructor
      // drops it. With several such entries, `reason` keeps the last.
      if (!RemoteURLAddressRules::isNumericAddress(*text) && reason) {
        *reason = "\"" + *text + "\" is not a numeric address";
      }
      allowed.insert(*text);
    }
  }
  return RemoteURLAddressRules(std::move(allowed));
}

RemoteURLAddressRules::RemoteURLAddressRules(std::set<std::string> allowed) {
  // Kept in inet_ntop's form, the form a connection's address is compared in.
  for (const std::string& text : allowed) {
    in_addr v4{};
    in6_addr v6{};
    char canonical[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
      inet_ntop(AF_INET, &v4, canonical, sizeof canonical);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
      inet_ntop(AF_INET6, &v6, canonical, sizeof canonical);
    } else {
      continue;
    }
    // Different spellings collapse into one entry: "0:0:0:0:0:0:0:1" and "::1" are both stored as
    // "::1".
    allowed_.insert(canonical);
  }
}

bool RemoteURLAddressRules::isNumericAddress(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::string RemoteURLAddressRules::refusal(const struct sockaddr* address, socklen_t length) const {
  if (!address) return "no address";
  // The length is checked before the cast so that a truncated address is never read as a full
  // structure; it falls through to the final refusal.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    if (allowed_.count(remoteURLAddressText(address))) return std::string();
    return remoteURLIPv4Refusal(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    if (allowed_.count(remoteURLAddressText(address))) return std::string();
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    // An address that stands for an IPv4 address is judged as that address, allowed ones too.
    if (const std::optional<uint32_t> embedded = remoteURLEmbeddedIPv4(v6)) {
      if (allowed_.count(remoteURLIPv4Text(*embedded))) return std::string();
    }
    return remoteURLIPv6Refusal(v6);
  }
  return "not an internet address";
}

bool RemoteURLAddressRules::schemeAllowed(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = hvx::asciiLowercase(std::string(url.substr(0, colon)));
  return scheme == "http" || scheme == "https";
}

void RemoteURLAddressRules::applyTo(CURL* easy) const {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &remoteURLOpenSocket);
  // The callback receives its rules only through this pointer. The cast is needed because libcurl
  // takes a non-const void*; the callback restores const and never modifies the object.
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, const_cast<RemoteURLAddressRules*>(this));
}

}  // namespace platform
