#pragma once

#include <functional>
#include <memory>

#include "platform/conf/AccountService.h"
#include "platform/conf/AccountServiceStore.h"
#include "platform/weaklink/QLWeakLinkedClass.h"
#include "platform/weaklink/WeakLinkRegistry.h"

namespace platform {

// The account service's store class as an optional component: what QLWeakLinkClass gives for
// AccountService::kStoreClassName of AccountService::kLibraryName. Any thread.
class AccountServiceStoreClass final : public QLWeakLinkedClass {
 public:
  using Source = std::function<std::shared_ptr<AccountService>()>;

  explicit AccountServiceStoreClass(Source source) : source_(std::move(source)) {}

  // A store over the service's accounts now; null when the service cannot be reached (or there
  // is no service).
  std::shared_ptr<const AccountServiceStore> makeStore() const;

 private:
  Source source_;
};

// The type of the account-type constant registered as AccountService::kVexloAccountTypeSymbol:
// a function giving the identifier (a static string).
using AccountTypeIdentifierFunction = const char* (*)();

// Registers the store class and the account-type constant in `registry`; the class asks
// `source` for the service at each store (by default the shared instance, so a test's installed
// service is the one read). Any thread.
void registerAccountServiceComponents(hvx::WeakLinkRegistry& registry,
                                      AccountServiceStoreClass::Source source = &AccountService::sharedInstance);

}  // namespace platform
