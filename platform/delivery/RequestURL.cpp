/*
 * Looks up request URLs in the server bags, adds encoded parameters to them, and sorts URLs by how
 * they would travel: https, plain http to this machine, or refused. Loopback is judged in two
 * places, from the host text of a URL and from a binary socket address. No host name is resolved
 * on the way.
 */
#include "platform/delivery/RequestURL.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <memory>

#include "platform/serverbag/HVXServerBag.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::delivery {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void appendEscaped(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // unsigned char keeps bytes above 0x7F from giving a negative index into kHex: "é" in UTF-8
  // becomes %C3%A9. A space becomes %20, not a plus sign.
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
}

struct URLHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

std::string part(CURLU* handle, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || !text) return {};
  std::string value(text);
  curl_free(text);
  return value;
}

bool isLoopbackHost(std::string host) {
  if (asciiEqualIgnoringCase(host, "localhost")) return true;
  // libcurl gives an IPv6 host in brackets, which inet_pton does not accept, so "[::1]" is tested
  // as "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr address6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&address6);
  }
  in_addr address4{};
  return inet_pton(AF_INET, host.c_str(), &address4) == 1 && (ntohl(address4.s_addr) >> 24) == 127;
}

}  // namespace

std::optional<std::string> requestURLForBagKey(const std::string& bagKey) {
  // Bag type 0 has precedence; type 1 is asked when there is no such bag or it has no URL for the
  // key.
  for (int64_t bagType : {0, 1}) {
    if (std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(bagType)) {
      if (std::optional<std::string> url = bag->urlWithKey(bagKey)) return url;
    }
  }
  return std::nullopt;
}

std::string queryStringFromParameters(const HVXQueryStringParameters& parameters) {
  std::string query;
  for (const auto& [name, value] : parameters) {
    if (!query.empty()) query.push_back('&');
    appendEscaped(query, name);
    query.push_back('=');
    appendEscaped(query, value);
  }
  return query;
}

std::string urlWithQueryString(const std::string& url, const std::string& queryString) {
  if (queryString.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + queryString;
}

RequestURLSecurity classifyRequestURL(const std::string& url) {
  std::unique_ptr<CURLU, URLHandleDeleter> handle(curl_url());
  // With flags 0 libcurl rejects text without a scheme instead of guessing one, so it ends as
  // refused.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return RequestURLSecurity::refused;
  }
  const std::string scheme = part(handle.get(), CURLUPART_SCHEME);
  if (asciiEqualIgnoringCase(scheme, "https")) return RequestURLSecurity::https;
  if (asciiEqualIgnoringCase(scheme, "http") && isLoopbackHost(part(handle.get(), CURLUPART_HOST))) {
    return RequestURLSecurity::loopbackHTTP;
  }
  return RequestURLSecurity::refused;
}

bool isLoopbackAddress(const sockaddr* address, socklen_t length) {
  if (!address) return false;
  // The length is tested before the cast so that a short address is not read past its end.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace hvx::delivery
