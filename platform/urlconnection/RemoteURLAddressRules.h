#pragma once

#include <sys/socket.h>

#include <set>
#include <string>
#include <string_view>

typedef void CURL;

namespace platform {

// Where a remote URL load may go: http and https only, and never to an address of this device or
// of a local network, whatever name or redirect leads there. The addresses refused: unspecified
// (0.0.0.0/8, ::), loopback (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10), private
// (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10), unique-local (fc00::/7), multicast
// and broadcast and the reserved 240.0.0.0/4; an IPv4 address mapped, translated or carried in
// IPv6 (::ffff:0:0/96, ::ffff:0:0:0/96, ::/96, 64:ff9b::/96, 64:ff9b:1::/48 with the address in
// its last 32 bits, 6to4's 2002::/16) is judged as the IPv4 address. A root setting may name
// addresses that are allowed all the same (a test's loopback server); an IPv6 form of an allowed
// IPv4 address is allowed too.
class RemoteURLAddressRules {
 public:
  // Nothing allowed beyond the rules.
  RemoteURLAddressRules() = default;
  // `allowed`: addresses in numeric text ("127.0.0.1", "::1", any spelling inet_pton reads)
  // allowed whatever the rules say; other texts are left out.
  explicit RemoteURLAddressRules(std::set<std::string> allowed);

  // conf/remote-url.plist of the root: {"AllowedAddresses": [string, ...]}; none when missing
  // or refused (`reason` says why).
  static RemoteURLAddressRules fromConfiguration(std::string* reason = nullptr);

  // Why a connection to `address` is refused; empty when it may be made.
  std::string refusal(const struct sockaddr* address, socklen_t length) const;
  // Whether `url` names http or https (ASCII case ignored).
  static bool schemeAllowed(std::string_view url);
  // Whether `text` is an IPv4 or IPv6 address in numeric form.
  static bool isNumericAddress(const std::string& text);

  // Puts the rules on an easy handle: only http and https, on the first request and on every
  // redirect, and every connection libcurl opens (names resolved, redirects followed) checked
  // here first; a refused one fails the transfer with CURLE_COULDNT_CONNECT. The rules object
  // must outlive the transfer.
  void applyTo(CURL* easy) const;

 private:
  std::set<std::string> allowed_;
};

}  // namespace platform
