/*
 * Turns account changes into queued sign-ins and sign-outs. A change is first filtered by account
 * type, then takes either the primary path or the identity path. The two paths meet in
 * setupRequestPending_: the primary path sets it when no matching identity account is stored, and
 * the identity path signs in only while it is set. Decisions and the flag stay on the calling
 * thread, while the calls to the daemon run on a serial queue with copied values.
 */
#include "account-notification-plugin/HVXAccountNotificationDelegate.h"

#include <utility>

#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/strings/AsciiCase.h"

namespace {

constexpr hvx::LogHandle kAccountNotificationLog = OSLogHandleForHVXCategory("Registration");
constexpr hvx::LogHandle kAccountNotificationWarning = OSLogHandleForRegistrationCategory("Warning");

const char* accountNotificationYesNo(bool value) { return value ? "YES" : "NO"; }

// User names are logins (e-mail addresses): logged truncated.
std::string accountNotificationUser(const std::string& username) { return QLTruncatedLoggingStringForString(username); }

}  // namespace

// Takes the raw integer rather than HVXAccountChangeType, so a value outside the enum still gets a
// name for the log. The case numbers must match that enum.
const char* HVXAccountChangeTypeName(int32_t changeType) {
  switch (changeType) {
    case 1: return "kACAccountChangeTypeAdded";
    case 2: return "kACAccountChangeTypeModified";
    case 3: return "kACAccountChangeTypeDeleted";
    case 4: return "kACAccountChangeTypeSaveFailed";
    default: return "Unknown";
  }
}

HVXAccountNotificationDelegate::HVXAccountNotificationDelegate(HVXAccountNotificationSignInCalls calls)
    : calls_(std::move(calls)), queue_(platform::Queue::serial(kQueueName)) {
  QLLog(kAccountNotificationLog, "HVXAccountNotificationDelegate loaded %p", static_cast<const void*>(this));
}

void HVXAccountNotificationDelegate::accountDidChange(const std::optional<HVXNotifiedAccount>& account,
                                                      int32_t changeType, const HVXNotifiedAccountStore& store,
                                                      const std::optional<HVXNotifiedAccount>& oldAccount) {
  // A deletion is judged by the old account and any other change by the new one. A deletion
  // without `oldAccount` is therefore dropped, even when `account` is set.
  const std::optional<HVXNotifiedAccount>& looked = changeType == 3 ? oldAccount : account;
  if (!looked) return;
  const std::string& type = looked->typeIdentifier;
  // Returns before the first log line, so changes of other account types are not logged here.
  if (type != ACAccountTypeIdentifierVexloAccount && type != ACAccountTypeIdentifierHalvix) return;
  QLLog(kAccountNotificationLog, "Account %@ will change with type: %@.", type, HVXAccountChangeTypeName(changeType));
  if (type == ACAccountTypeIdentifierVexloAccount) {
    primaryAccountChanged(*looked, changeType, store);
  } else {
    identityAccountChanged(*looked, changeType);
  }
}

void HVXAccountNotificationDelegate::primaryAccountChanged(const HVXNotifiedAccount& account, int32_t changeType,
                                                           const HVXNotifiedAccountStore& store) {
  // The property is an optional bool, and an empty optional is not equal to true: an account that
  // lacks the property is skipped just like one where it is false.
  if (account.primaryAccount != true) {
    QLLog(kAccountNotificationLog, "  => Not a primary account, skipping");
    return;
  }
  QLLog(kAccountNotificationLog, "Nimbro account changed: change type %@", HVXAccountChangeTypeName(changeType));
  QLLog(kAccountNotificationLog, "Nimbro account changed: user name   %@", accountNotificationUser(account.username));
  switch (changeType) {
    case 1: registerAccount(account, store); break;
    case 3: deregisterAccount(account); break;
    // A modification or failed save of the primary account changes nothing: a pending request
    // stays pending, and no new one starts.
    case 2:
    case 4: break;
    default: QLLog(kAccountNotificationLog, "Ignoring change..."); break;
  }
}

void HVXAccountNotificationDelegate::identityAccountChanged(const HVXNotifiedAccount& account, int32_t changeType) {
  QLLog(kAccountNotificationLog, "HVX account changed: change type %@", HVXAccountChangeTypeName(changeType));
  QLLog(kAccountNotificationLog, "HVX account changed: user name   %@", accountNotificationUser(account.username));
  QLLog(kAccountNotificationLog, "Setup request pending: %@", accountNotificationYesNo(setupRequestPending_));
  switch (changeType) {
    case 1:
    case 2:
    case 4:
      // Without a pending request these changes are only logged. Setting up clears the flag, so
      // the next identity change does not sign in again.
      if (setupRequestPending_) setupAccountsWithAccount(account);
      break;
    // A deletion leaves the flag alone, so a wait in progress goes on.
    case 3: QLLog(kAccountNotificationLog, "Ignoring change for ACAccountTypeIdentifierHalvix account..."); break;
    default: QLLog(kAccountNotificationLog, "Ignoring change..."); break;
  }
}

std::optional<HVXNotifiedAccount> HVXAccountNotificationDelegate::findExistingAccountWithUserName(
    const std::string& userName, const HVXNotifiedAccountStore& store) const {
  // An unknown account type counts as "no match" for registerAccount, which then waits for an
  // identity account.
  if (!store.hasAccountType(ACAccountTypeIdentifierHalvix)) {
    QLWarn(kAccountNotificationWarning, "Could not get an account type for identifier %@",
           ACAccountTypeIdentifierHalvix);
    return std::nullopt;
  }
  const std::string folded = hvx::asciiLowercase(userName);
  for (HVXNotifiedAccount& candidate : store.accountsWithType(ACAccountTypeIdentifierHalvix)) {
    if (hvx::asciiLowercase(candidate.username) == folded) {
      QLLog(kAccountNotificationLog, "Found an account that matches %@", accountNotificationUser(candidate.username));
      // `candidate` is a reference into a temporary vector that only this loop uses, so its
      // contents can be moved out; without std::move they would be copied.
      return std::move(candidate);
    }
  }
  return std::nullopt;
}

void HVXAccountNotificationDelegate::registerAccount(const HVXNotifiedAccount& primary,
                                                     const HVXNotifiedAccountStore& store) {
  QLLog(kAccountNotificationLog, "Registering Nimbro services accounts, using %@",
        accountNotificationUser(primary.username));
  std::optional<HVXNotifiedAccount> identity = findExistingAccountWithUserName(primary.username, store);
  if (!identity) {
    // Stays set until an identity account is set up or the primary account is deleted. Adding the
    // primary account again repeats the search.
    setupRequestPending_ = true;
    QLLog(kAccountNotificationLog, "No existing ACAccount for %@, waiting...",
          accountNotificationUser(primary.username));
    return;
  }
  setupRequestPending_ = false;
  QLLog(kAccountNotificationLog, "We have an existing ACAccount, kicking setup now");
  setupAccountsWithAccount(*identity);
}

void HVXAccountNotificationDelegate::setupAccountsWithAccount(const HVXNotifiedAccount& identity) {
  QLLog(kAccountNotificationLog, "Registering using %@", accountNotificationUser(identity.username));
  QLLog(kAccountNotificationLog, "ACAccount: %p", static_cast<const void*>(&identity));
  QLLog(kAccountNotificationLog, "  -> user name : %@", accountNotificationUser(identity.username));
  // Only whether a non-empty password exists is logged, not the password.
  QLLog(kAccountNotificationLog, "  -> password  : %@",
        accountNotificationYesNo(identity.password && !identity.password->empty()));
  QLLog(kAccountNotificationLog, "  -> status  : %@", identity.status);
  // The copies travel with the queued work; the token is never logged.
  queue_.async([signIn = calls_.signIn, userName = identity.username, token = identity.token,
                info = identity.accountInfo, status = identity.status] {
    // Runs later on the queue, when `identity` may be gone: registerAccount passes a local. That
    // is why the fields are captured by value. An absent token is passed on as an empty optional,
    // and without a signIn callback only the line above is logged.
    QLLog(kAccountNotificationLog, "Kicking Nimbro sign in");
    if (signIn) signIn(userName, token, info, status);
  });
  // At this point the sign-in is queued and may not have run yet.
  QLLog(kAccountNotificationLog, "Done setting up accounts");
  setupRequestPending_ = false;
}

void HVXAccountNotificationDelegate::deregisterAccount(const HVXNotifiedAccount& primary) {
  QLLog(kAccountNotificationLog, "Deregistering Nimbro services accounts using %@",
        accountNotificationUser(primary.username));
  // A wait for the identity account ends with the primary account: a later identity account
  // must not sign in for an account that is gone.
  setupRequestPending_ = false;
  // The queue is serial, so a sign-in queued earlier is not cancelled: it runs first and this
  // sign-out follows it.
  queue_.async([signOut = calls_.signOut] {
    if (signOut) signOut();
  });
}
