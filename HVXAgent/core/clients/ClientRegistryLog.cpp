/*
 * Builds the strings that stand for client-supplied values in log lines. A single value is
 * truncated, or kept whole if it is a service identifier the catalogue knows; lists of texts and
 * services put each entry through that same form and also cut the number of entries. The optional
 * overloads keep an absent value absent, so the caller decides how to show it.
 */
#include "HVXAgent/core/clients/ClientRegistryLog.h"

#include <memory>

#include "HVXAgent/core/api/HVXDServiceController.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/TruncatedLoggingString.h"

namespace hvx::core {

namespace {

// "(a, b, <N more>)" of texts already in their logged form.
template <class Items, class Form>
std::string boundedList(const Items& items, Form form) {
  std::string out = "(";
  size_t shown = 0;
  for (const auto& item : items) {
    if (shown) out += ", ";
    // Tested before an entry is written, so the marker appears only when something is left over. A
    // list of exactly hvx::kPeerListLoggedItems entries is shown whole; one with two more ends in
    // ", <2 more>)".
    if (shown == hvx::kPeerListLoggedItems) {
      // Appended piece by piece: g++ 12 at -O2 warns (wrongly) of overlapping copies in the sum.
      out += '<';
      out += std::to_string(items.size() - shown);
      out += " more>";
      break;
    }
    out += form(item);
    ++shown;
  }
  return out + ")";
}

}  // namespace

std::string clientTextForLog(std::string_view text) { return QLTruncatedLoggingStringForString(text); }

std::optional<std::string> clientTextForLog(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return clientTextForLog(std::string_view(*text));
}

std::string clientTextsForLog(const std::vector<std::string>& texts) {
  return boundedList(texts, [](const std::string& text) { return clientTextForLog(std::string_view(text)); });
}

std::string serviceForLog(std::string_view service) {
  // Without a catalogue instance even a known identifier is shortened like any other text.
  std::shared_ptr<::HVXDServiceController> catalogue = ::HVXDServiceController::sharedInstance();
  if (catalogue && catalogue->serviceWithIdentifier(service)) return std::string(service);
  return QLTruncatedLoggingStringForString(service);
}

std::optional<std::string> serviceForLog(const std::optional<std::string>& service) {
  if (!service) return std::nullopt;
  return serviceForLog(std::string_view(*service));
}

std::string servicesForLog(const std::set<std::string>& services) {
  return boundedList(services, [](const std::string& service) { return serviceForLog(std::string_view(service)); });
}

std::string commandsForLog(const std::set<int64_t>& commands) { return hvx::boundedLoggingStringForArray(commands); }

}  // namespace hvx::core
