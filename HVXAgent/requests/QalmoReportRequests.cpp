// The spam and unknown-sender reports: handed to the messaging account that received the
// messages, which sends them to the directory server. Never answered.
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/requests/AccountRequestsLog.h"
#include "HVXAgent/requests/HVXDaemonRegistrationRequests.h"
#include "HVXAgent/requests/RegistrationRequestsSupport.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/VZIDs.h"

namespace hvx::requests {

namespace {

// Both reports run the same course: log the request, test the entitlement, turn the to-URI into an
// account, and hand the report to that account with the normalised URI. The caller gets no answer
// on any path, so a refusal or an unknown alias shows up in the qalmoSpam log alone. The account
// lookup comes after the entitlement test, so a refused caller never reaches the accounts.
constexpr hvx::LogHandle kQalmoReportLog = OSLogHandleForHVXCategory("qalmoSpam");
constexpr const char* kQalmoReportService = "com.vexlo.torvik";

// The enabled messaging account holding the to-URI (without its ID prefix, in its best-guess
// URI form) as an alias; null (logged) when none. `uri` receives the normalised form.
std::shared_ptr<HVXDAccount> qalmoReportAccount(const std::optional<std::string>& toURI, std::string* uri) {
  *uri = hvx::_bestGuessURI(hvx::_stripVZIDPrefix(toURI.value_or("")));
  // The URI is written before the lookup, because the same normalised text serves as the alias key
  // and as the caller's output. An empty URI or a missing controller skips the lookup and ends as
  // null with the log line.
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account =
      accounts && !uri->empty() ? accounts->accountWithServiceNameAliasURI(kQalmoReportService, *uri) : nullptr;
  if (!account) QLLog(kQalmoReportLog, "Couldn't find Qalmo account with alias %@", *uri);
  return account;
}

}  // namespace

void HVXDaemonRegistrationRequests::reportQalmoSpamToURIMessageContext(const OptionalArray& messages,
                                                                       const OptionalString& toURI,
                                                                       const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kQalmoReportLog, "Told to report Qalmo spam with localObject %@",
        accountRequestsCallerDescription(context.localObject()));
  if (!registrationRequestsCallerHoldsBoolean(context, kHVXReportQalmoSpamEntitlement)) {
    QLLog(kQalmoReportLog, "Process not entitled to report Qalmo spam");
    return;
  }
  std::string uri;
  if (std::shared_ptr<HVXDAccount> account = qalmoReportAccount(toURI, &uri)) {
    account->reportSpamWithMessagesToURI(messages.value_or(hvx::Value::Array()), uri);
  }
}

void HVXDaemonRegistrationRequests::reportQalmoUnknownSenderMessageIDMessageServerTimestampToURIMessageContext(
    const OptionalString& unknownSender, const OptionalString& messageID, const OptionalNumber& messageServerTimestamp,
    const OptionalString& toURI, const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kQalmoReportLog, "Told to report Qalmo unknown sender with localObject %@",
        accountRequestsCallerDescription(context.localObject()));
  if (!registrationRequestsCallerHoldsBoolean(context, kHVXReportQalmoSpamEntitlement)) {
    QLLog(kQalmoReportLog, "Process not entitled to report Qalmo unknown sender");
    return;
  }
  std::string uri;
  if (std::shared_ptr<HVXDAccount> account = qalmoReportAccount(toURI, &uri)) {
    account->reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(
        unknownSender.value_or(""), messageID.value_or(""), messageServerTimestamp.value_or(hvx::Value()), uri);
  }
}

}  // namespace hvx::requests
