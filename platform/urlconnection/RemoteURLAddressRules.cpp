/*
 * Decides which addresses and URL schemes a libcurl load may use, and hooks that decision into an
 * easy handle. applyTo registers a socket callback with the rules object as its data; libcurl
 * passes the callback a numeric address, and refusal is asked before a socket is created. refusal
 * consults the allowed list first, then the IPv4 or IPv6 range checks. In all of these an empty
 * string means no objection.
 */
#include "platform/urlconnection/RemoteURLAddressRules.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/files/PropertyListFile.h"
#include "platform/log/QLLog.h"
#include "platform/paths/RootDirectory.h"
#include "platform/strings/AsciiCase.h"

namespace platform {
namespace {

// Takes the address in host byte order, so 0x7F000000 is 127.0.0.0. The ranges do not overlap, so
// the order of the tests does not affect the answer.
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

std::string remoteURLIPv6Refusal(const in6_addr& address) {
  const uint8_t* b = address.s6_addr;
  static const uint8_t kZero[16] = {};
  if (std::memcmp(b, kZero, 16) == 0) return "an unspecified address";
  if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return "a loopback address";
  uint32_t embedded = 0;
  std::memcpy(&embedded, b + 12, 4);
  embedded = ntohl(embedded);
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const uint8_t kTranslated[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kZero, 12) == 0 || std::memcmp(b, kTranslated, 12) == 0) {
    std::string refusal = remoteURLIPv4Refusal(embedded);
    return refusal.empty() ? refusal : refusal + " in IPv6 form";
  }
  // The prefix is ten bits long, so only the top two bits of the second byte count: fe80 through
  // febf match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "a link-local address";
  if ((b[0] & 0xFE) == 0xFC) return "a unique-local address";
  if (b[0] == 0xFF) return "a multicast address";
  return std::string();
}

std::string remoteURLAddressText(const struct sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Runs once a host name has been resolved, so the check sees the real destination whatever the
// name was. CURL_SOCKET_BAD tells libcurl that no connection to this address can be made.
curl_socket_t remoteURLOpenSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* address) {
  const auto* rules = static_cast<const RemoteURLAddressRules*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const std::string refusal = rules->refusal(&address->addr, address->addrlen);
  if (!refusal.empty()) {
    QLWarn("Remote URL load refused: %@ is %@", remoteURLAddressText(&address->addr), refusal);
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the descriptor from leaking into a program started with exec.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

RemoteURLAddressRules RemoteURLAddressRules::fromConfiguration(std::string* reason) {
  const PropertyListFile::Result file = PropertyListFile::read(RootDirectory::conf() / "remote-url.plist");
  if (file.status != PropertyListFile::Status::loaded) {
    // Only a refused file sets the reason; otherwise the caller's string is left untouched. Either
    // way the default rules apply, with no exceptions.
    if (reason && file.status == PropertyListFile::Status::refused) *reason = file.reason;
    return RemoteURLAddressRules();
  }
  std::set<std::string> allowed;
  const hvx::Value* list = file.dictionary.find("AllowedAddresses");
  if (list && list->arrayValue()) {
    for (const hvx::Value& entry : *list->arrayValue()) {
      const std::string* text = entry.stringValue();
      in6_addr v6{};
      in_addr v4{};
      if (!text) continue;
      // Parsing serves only as validation; the text itself is stored. A bad entry is skipped and
      // the others still count, with the reason naming the last bad one.
      if (inet_pton(AF_INET, text->c_str(), &v4) == 1 || inet_pton(AF_INET6, text->c_str(), &v6) == 1) {
        allowed.insert(*text);
      } else if (reason) {
        *reason = "\"" + *text + "\" is not a numeric address";
      }
    }
  }
  return RemoteURLAddressRules(std::move(allowed));
}

std::string RemoteURLAddressRules::refusal(const struct sockaddr* address, socklen_t length) const {
  if (!address) return "no address";
  // The length is checked before the cast so that a short buffer is not read as a full
  // sockaddr_in.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    if (allowed_.count(remoteURLAddressText(address))) return std::string();
    return remoteURLIPv4Refusal(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    if (allowed_.count(remoteURLAddressText(address))) return std::string();
    return remoteURLIPv6Refusal(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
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
  // libcurl keeps this bare pointer without owning it. The const_cast only satisfies the void*
  // parameter, as the callback casts back to const.
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, const_cast<RemoteURLAddressRules*>(this));
}

}  // namespace platform
