#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account-notification-plugin/HVXNotifiedAccount.h"
#include "platform/runtime/Queue.h"

// How the plug-in reaches the daemon: the identity's sign-in (user name, token, account info,
// status) and its sign-out. Called on the delegate's queue, in request order.
struct HVXAccountNotificationSignInCalls {
  std::function<void(const std::string& userName, const std::optional<hvx::SensitiveString>& authToken,
                     const hvx::Value& accountInfo, const hvx::Value& status)>
      signIn;
  std::function<void()> signOut;
};

// Signs the daemon's identity accounts in when the device's primary cloud account is added, at
// once when the identity account of its user name (ignoring case) is in the store, else at the
// next addition, change or failed save of an identity account; signs them out when the primary
// account is deleted, which also ends a wait for the identity account. While waiting, an
// identity account of any user name signs in with its own credential.
//
// The host calls accountDidChange on its own thread, one change at a time; the decision, the
// pending flag and the log lines run there, the sign-in and sign-out on queue().
class HVXAccountNotificationDelegate {
 public:
  static constexpr const char* kQueueName = "com.vexlo.halvix.hvxaccountnotficationdelegate";

  explicit HVXAccountNotificationDelegate(HVXAccountNotificationSignInCalls calls);
  HVXAccountNotificationDelegate(const HVXAccountNotificationDelegate&) = delete;
  HVXAccountNotificationDelegate& operator=(const HVXAccountNotificationDelegate&) = delete;

  // A change of `account` (for a deletion, `oldAccount` is the one looked at).
  void accountDidChange(const std::optional<HVXNotifiedAccount>& account, int32_t changeType,
                        const HVXNotifiedAccountStore& store, const std::optional<HVXNotifiedAccount>& oldAccount);

  bool setupRequestPending() const { return setupRequestPending_; }
  const platform::Queue& queue() const { return queue_; }

 private:
  void primaryAccountChanged(const HVXNotifiedAccount& account, int32_t changeType,
                             const HVXNotifiedAccountStore& store);
  void identityAccountChanged(const HVXNotifiedAccount& account, int32_t changeType);
  std::optional<HVXNotifiedAccount> findExistingAccountWithUserName(const std::string& userName,
                                                                    const HVXNotifiedAccountStore& store) const;
  void registerAccount(const HVXNotifiedAccount& primary, const HVXNotifiedAccountStore& store);
  void setupAccountsWithAccount(const HVXNotifiedAccount& identity);
  void deregisterAccount(const HVXNotifiedAccount& primary);

  const HVXAccountNotificationSignInCalls calls_;
  const platform::Queue queue_;
  bool setupRequestPending_ = false;
};
