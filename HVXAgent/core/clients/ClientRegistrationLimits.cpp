/*
 * Turns what a client wants to register into either nothing or a short reason for refusing it. The
 * public checks share two helpers, one for counts and one for text lengths, and stop at the first
 * limit broken, so the caller gets one reason even when several apply. Nothing is stored and the
 * input is left as it is.
 */
#include "HVXAgent/core/clients/ClientRegistrationLimits.h"

namespace hvx::core {

namespace {

using Limits = ClientRegistrationLimits;

// The limit itself is still allowed: 64 services give no refusal, while 65 give "65 services, more
// than 64".
std::optional<std::string> countRefusal(size_t count, size_t limit, const char* what) {
  if (count <= limit) return std::nullopt;
  return std::to_string(count) + " " + what + ", more than " + std::to_string(limit);
}

// The reason gives the length and not the text, so an oversized text is never copied into the
// message.
std::optional<std::string> textRefusal(const std::string& text, const char* what) {
  if (text.size() <= Limits::kMaxTextBytes) return std::nullopt;
  return std::string("a ") + what + " of " + std::to_string(text.size()) + " bytes, more than " +
         std::to_string(Limits::kMaxTextBytes);
}

std::optional<std::string> identifiersRefusal(const std::set<std::string>& services, size_t limit, const char* what) {
  // The count is tested first, so the loop below walks at most `limit` entries however many the
  // client sent.
  if (std::optional<std::string> refusal = countRefusal(services.size(), limit, what)) return refusal;
  for (const std::string& service : services) {
    if (std::optional<std::string> refusal = textRefusal(service, "service identifier")) return refusal;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ClientRegistrationLimits::setupRefusal(const std::string& listenerID,
                                                                  const ClientSetupInfo& info) {
  if (auto refusal = textRefusal(listenerID, "listener ID")) return refusal;
  if (auto refusal = textRefusal(info.bundleID, "bundle ID")) return refusal;
  if (info.processName) {
    if (auto refusal = textRefusal(*info.processName, "process name")) return refusal;
  }
  if (auto refusal = servicesRefusal(info.services, info.commands)) return refusal;
  return notificationServicesRefusal(info.notificationServices);
}

std::optional<std::string> ClientRegistrationLimits::servicesRefusal(const std::set<std::string>& services,
                                                                     const std::set<int64_t>& commands) {
  if (auto refusal = identifiersRefusal(services, kMaxServices, "services")) return refusal;
  return countRefusal(commands.size(), kMaxCommands, "commands");
}

std::optional<std::string> ClientRegistrationLimits::notificationServicesRefusal(
    const std::set<std::string>& services) {
  return identifiersRefusal(services, kMaxNotificationServices, "notification services");
}

}  // namespace hvx::core
