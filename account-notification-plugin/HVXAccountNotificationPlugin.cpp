// The shared library the account service loads: its factory makes the principal class,
// HVXAccountNotificationDelegate, over the host's accounts and store, signing in and out through
// the client framework.
#include <memory>
#include <utility>

#include "account-notification-plugin/HVXAccountNotificationDelegate.h"
#include "platform/client/HVXDaemonClient.h"
#include "platform/client/HVXNimbroSignIn.h"
#include "platform/conf/AccountService.h"
#include "platform/conf/AccountServicePlugin.h"
#include "platform/paths/RootDirectory.h"

namespace {

// Copies field by field, so that the delegate works with its own account type and needs nothing
// from the account service's headers.
HVXNotifiedAccount notificationPluginAccount(const platform::AccountServiceAccount& account) {
  HVXNotifiedAccount notified;
  notified.typeIdentifier = account.typeIdentifier;
  notified.username = account.username;
  notified.primaryAccount = account.primaryAccount;
  notified.token = account.token;
  notified.password = account.password;
  notified.accountInfo = account.accountInfo;
  notified.status = account.status;
  return notified;
}

// A null pointer becomes an empty optional, which the delegate takes as no account and ignores.
std::optional<HVXNotifiedAccount> notificationPluginOptionalAccount(const platform::AccountServiceAccount* account) {
  if (!account) return std::nullopt;
  return notificationPluginAccount(*account);
}

// The host's store as the delegate reads it.
class NotificationPluginStoreView : public HVXNotifiedAccountStore {
 public:
  explicit NotificationPluginStoreView(const platform::AccountServiceStore& store) : store_(store) {}
  bool hasAccountType(const std::string& typeIdentifier) const override {
    return store_.hasAccountTypeWithIdentifier(typeIdentifier);
  }
  // Builds a new vector on each call, so the delegate can move an account out of it without
  // touching the host's store.
  std::vector<HVXNotifiedAccount> accountsWithType(const std::string& typeIdentifier) const override {
    std::vector<HVXNotifiedAccount> accounts;
    for (const platform::AccountServiceAccount& account : store_.accountsWithAccountType(typeIdentifier)) {
      accounts.push_back(notificationPluginAccount(account));
    }
    return accounts;
  }

 private:
  // Held by reference, so a view must not outlive the store it was made from.
  const platform::AccountServiceStore& store_;
};

// Adapts the host's plug-in interface to the delegate: it converts the accounts, wraps the store
// and supplies the client framework's sign-in and sign-out as the delegate's two callbacks.
class NotificationPlugin : public platform::AccountServicePlugin {
 public:
  NotificationPlugin()
      : delegate_(HVXAccountNotificationSignInCalls{
            [](const std::string& userName, const std::optional<hvx::SensitiveString>& authToken,
               const hvx::Value& accountInfo, const hvx::Value& status) {
              HVXNimbroSignIn(userName, authToken, std::nullopt, accountInfo, status, {});
            },
            [] { HVXNimbroSignOut(); }}) {}

  void accountDidChangeWithTypeInStoreOldAccount(const platform::AccountServiceAccount* account, int32_t changeType,
                                                 const platform::AccountServiceStore& store,
                                                 const platform::AccountServiceAccount* oldAccount) override {
    // The view can live on the stack because the delegate reads the store only during this call;
    // the work it queues captures account fields and never the view.
    const NotificationPluginStoreView view(store);
    delegate_.accountDidChange(notificationPluginOptionalAccount(account), changeType, view,
                               notificationPluginOptionalAccount(oldAccount));
  }

  bool waitUntilIdle(double seconds) override {
    // The order matters. This empty block returns only after the sign-ins and sign-outs queued
    // earlier have made their client calls, so the wait below covers what they sent. `seconds` is
    // passed to that second wait alone.
    delegate_.queue().sync([] {});
    return hvx::client::HVXDaemonClient::shared()->waitUntilSent(seconds);
  }

 private:
  HVXAccountNotificationDelegate delegate_;
};

platform::AccountServicePlugin* notificationPluginCreate(const platform::AccountServicePluginHost& host) {
  // The version is compared first, so no other field is read from a host with a different layout.
  // A refusal is a null plug-in.
  if (host.abiVersion != platform::kAccountServicePluginABIVersion || !host.rootDirectory) return nullptr;
  // Set before the plug-in exists, so the root is in place before any account change can lead to a
  // client call.
  platform::RootDirectory::setCurrent(host.rootDirectory);
  return new NotificationPlugin();
}

// Pairs with the `new` in notificationPluginCreate, which keeps allocation and release inside this
// library. Deleting null does nothing.
void notificationPluginDestroy(platform::AccountServicePlugin* plugin) { delete plugin; }

// Has static storage, so the pointer given to the host stays valid for as long as the library is
// loaded.
constexpr platform::AccountServicePluginFactory kNotificationPluginFactory{
    platform::kAccountServicePluginABIVersion, &notificationPluginCreate, &notificationPluginDestroy};

}  // namespace

// C linkage keeps the symbol name unmangled, so it can be looked up by its plain name, and default
// visibility exports it even when the library is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const platform::AccountServicePluginFactory*
HVXAccountNotificationDelegatePluginFactory() {
  return &kNotificationPluginFactory;
}
