#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

class HVXDAccount;
class HVXDAccountSendMessageContext;

namespace hvx::delivery {

// The self-token filter the send entry runs over its destinations first: a "self-token:"
// destination (a hex push token, optionally "/" and a URI) names one of the account's own
// devices and becomes the token destination of that token and URI; one that cannot be resolved
// is dropped (none). Every other destination passes unchanged. The account form reads the live
// account (main queue), the context form only the context (any queue; a null context resolves
// nothing).
std::optional<std::string> selfTokenFilteredDestination(const HVXDAccount& account, const std::string& destination);
std::optional<std::string> selfTokenFilteredDestination(
    const std::shared_ptr<const HVXDAccountSendMessageContext>& context, const std::string& destination);

// The filter over a list: passed and resolved destinations in input order, dropped ones left out.
std::vector<std::string> selfTokenFilteredDestinations(const HVXDAccount& account,
                                                       const std::vector<std::string>& destinations);
std::vector<std::string> selfTokenFilteredDestinations(
    const std::shared_ptr<const HVXDAccountSendMessageContext>& context, const std::vector<std::string>& destinations);

}  // namespace hvx::delivery
