/*
 * Offers the account store and the account-type constant through a weak-link registry, under the
 * library and symbol names AccountService defines.
 */
#include "platform/conf/AccountServiceComponents.h"

#include <string>

namespace platform {
namespace {

// The constant is initialised from a string literal, so data() is zero-terminated and stays valid
// for the whole run.
const char* vexloAccountTypeIdentifier() { return AccountService::kVexloAccountTypeIdentifier.data(); }

}  // namespace

std::shared_ptr<const AccountServiceStore> AccountServiceStoreClass::makeStore() const {
  // Asked again on each call, so a service installed later is seen; an empty source counts as no
  // service.
  std::shared_ptr<AccountService> service = source_ ? source_() : nullptr;
  return service ? service->makeStore() : nullptr;
}

void registerAccountServiceComponents(hvx::WeakLinkRegistry& registry, AccountServiceStoreClass::Source source) {
  registry.registerClass(std::string(AccountService::kLibraryName), std::string(AccountService::kStoreClassName),
                         std::make_shared<AccountServiceStoreClass>(std::move(source)));
  // The registry keeps every symbol as a generic function pointer; callers cast it back.
  registry.registerSymbol(std::string(AccountService::kLibraryName), std::string(AccountService::kVexloAccountTypeSymbol),
                          reinterpret_cast<hvx::WeakLinkedFunction>(&vexloAccountTypeIdentifier));
}

}  // namespace platform
