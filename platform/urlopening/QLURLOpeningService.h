#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/value/ValueDictionary.h"
#include "platform/weaklink/QLWeakLinkedClass.h"

// The platform's URL-opening service, which opens pages of other applications (the settings
// application's deep links). Optional: callers find it by name at run time,
//   QLWeakLinkClass(QLURLOpeningService::kClassName, QLURLOpeningService::kLibraryName),
// cast it with dynamic_pointer_cast, and open nothing when it is absent. Any thread.
class QLURLOpeningService : public QLWeakLinkedClass {
 public:
  static constexpr std::string_view kLibraryName = "URLOpening";
  static constexpr std::string_view kClassName = "QLURLOpeningService";

  // Opens `url` as a privileged (sensitive) URL with `options`. True when it was handed on.
  virtual bool openSensitiveURLWithOptions(const std::string& url, const hvx::ValueDictionary& options) = 0;
};

namespace platform {

// The service of this host, which has no settings application: it only logs each link (the
// values of its query truncated, since they name the user's account) and says it was handed on.
class LoggingURLOpeningService final : public QLURLOpeningService {
 public:
  bool openSensitiveURLWithOptions(const std::string& url, const hvx::ValueDictionary& options) override;
};

// Files LoggingURLOpeningService under its library and class name in the process's registry.
// Any thread.
void registerLoggingURLOpeningService();

}  // namespace platform
