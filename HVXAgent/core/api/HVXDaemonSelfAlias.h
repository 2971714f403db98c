#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class HVXDAccount;

// The self-alias functions: kHVXServiceDefaultsSentinelSelfAlias in a destination or from-URI
// stands for the sender's own handle and is replaced before a URI is used. Each comparison with
// the sentinel ignores case (ASCII). Pure apart from reading the account; main queue (they read
// the account).

// The sentinel becomes the account's directory handle (its primary registration's); none when
// the account is null or has none. Any other URI is returned unchanged.
std::optional<std::string> HVXDaemonURIResolvingSelfAlias(std::string_view uri, const HVXDAccount* account);

// The list mapped element by element through HVXDaemonURIResolvingSelfAlias, in order; an
// element that resolves to nothing is left out.
std::vector<std::string> HVXDaemonURIsResolvingSelfAlias(const std::vector<std::string>& uris,
                                                         const HVXDAccount* account);

// The sentinel becomes `replacement`; any other URI is returned unchanged.
std::string HVXDaemonURIReplacingSelfAlias(std::string_view uri, std::string_view replacement);

// The list mapped element by element through HVXDaemonURIReplacingSelfAlias, in order.
std::vector<std::string> HVXDaemonURIsReplacingSelfAlias(const std::vector<std::string>& uris,
                                                         std::string_view replacement);

// A URI other than the sentinel is returned unchanged. The sentinel becomes, in this order: the
// directory handle when the account registers by it; the login ID of a Local (type 2) account;
// otherwise the first URI of the primary registration, or none (logged at warning level with the
// number of URIs) when there is none. None for a null account.
std::optional<std::string> HVXDaemonFromURIResolvingSelfAlias(std::string_view uri, const HVXDAccount* account);
