#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/conf/AccountServiceAccount.h"
#include "platform/conf/AccountServiceStore.h"

namespace platform {

// What the account service and its notification plug-ins agree on. A plug-in is a shared
// library in the service's plug-in directory with a manifest beside it (docs/formats.md, "The
// account-notification plug-in"); it exports one C function named after its principal class
// (accountServicePluginFactorySymbol), which gives the factory below. The host checks the
// factory's ABI version before it makes anything; a change of any type here, of the account or
// store, or of the libraries both sides link (the host and the plug-in are built from one tree
// with one compiler) changes kAccountServicePluginABIVersion.
inline constexpr uint32_t kAccountServicePluginABIVersion = 1;

// A plug-in's principal-class object.
class AccountServicePlugin {
 public:
  virtual ~AccountServicePlugin() = default;
  // A change of `account` in `store` (for a deletion, `oldAccount` is the account as it was;
  // either may be null). The host calls it on its own thread, one change at a time.
  virtual void accountDidChangeWithTypeInStoreOldAccount(const AccountServiceAccount* account, int32_t changeType,
                                                         const AccountServiceStore& store,
                                                         const AccountServiceAccount* oldAccount) = 0;
  // Waits up to `seconds` of real time until the work the changes so far started has been done
  // (its queue drained, its calls handed on). True when it has.
  virtual bool waitUntilIdle(double seconds) = 0;
};

// What the host tells a plug-in it makes.
struct AccountServicePluginHost {
  uint32_t abiVersion;
  const char* rootDirectory;  // the process's root (RootDirectory::current())
};

struct AccountServicePluginFactory {
  uint32_t abiVersion;
  // Null when the plug-in cannot start.
  AccountServicePlugin* (*create)(const AccountServicePluginHost& host);
  void (*destroy)(AccountServicePlugin* plugin);
};

using AccountServicePluginFactoryFunction = const AccountServicePluginFactory* (*)();

// "<principal class>PluginFactory".
inline std::string accountServicePluginFactorySymbol(std::string_view principalClass) {
  return std::string(principalClass) + "PluginFactory";
}

}  // namespace platform
