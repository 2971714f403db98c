/*
 * Answers a request to open a link by logging it and returning true; nothing is opened. The link
 * is split at its first colon and then at each ampersand, so that page names stay readable while
 * other values are shortened. Registration must run before a caller looks the service up by name.
 */
#include "platform/urlopening/QLURLOpeningService.h"

#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/weaklink/WeakLinkRegistry.h"

namespace platform {

namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("URLOpening");

// The link with the value of every query item but "root" and "path" (the page) truncated.
std::string loggableLink(const std::string& url) {
  const size_t colon = url.find(':');
  // Without a colon there is no place to start splitting, so the whole text is shortened.
  if (colon == std::string::npos) return QLTruncatedLoggingStringForString(url);
  std::string text = url.substr(0, colon + 1);
  size_t start = colon + 1;
  // In "prefs:root=A&user=jo", "root=A" is copied as it is and only "jo" goes through truncation.
  // The <= lets a trailing "&" yield one last empty item, so the separator is kept.
  while (start <= url.size()) {
    size_t end = url.find('&', start);
    if (end == std::string::npos) end = url.size();
    const std::string item = url.substr(start, end - start);
    const size_t equals = item.find('=');
    const std::string name = item.substr(0, equals);
    if (start != colon + 1) text += "&";
    if (equals == std::string::npos || name == "root" || name == "path") {
      text += item;
    } else {
      text += name + "=" + QLTruncatedLoggingStringForString(item.substr(equals + 1));
    }
    start = end + 1;
  }
  return text;
}

}  // namespace

bool LoggingURLOpeningService::openSensitiveURLWithOptions(const std::string& url, const hvx::ValueDictionary&) {
  QLLog(kLog, "Opening sensitive URL %@ (this host has no application to open it in)", loggableLink(url));
  return true;
}

void registerLoggingURLOpeningService() {
  hvx::WeakLinkRegistry::shared()->registerClass(std::string(QLURLOpeningService::kLibraryName),
                                                 std::string(QLURLOpeningService::kClassName),
                                                 std::make_shared<LoggingURLOpeningService>());
}

}  // namespace platform
