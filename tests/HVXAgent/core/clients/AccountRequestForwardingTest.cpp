#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/core/api/DaemonAccountRequests.h"
#include "HVXAgent/core/clients/DaemonAccountRequestList.h"
#include "HVXAgent/core/clients/DaemonRequestHandlers.h"
#include "tests/HVXAgent/core/clients/DecodedRequestFixture.h"
#include "HVXAgent/core/ipc/CallDecoding.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/core/ipc/DaemonRequestDispatch.h"
#include "HVXAgent/core/ipc/ProtocolTable.h"
#include "HVXAgent/core/ipc/RequestQueues.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/Logger.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"

namespace {

// Takes the parameters of the generated handlers, which would otherwise go unused.
template <typename... Arguments>
void forwardingIgnore(const Arguments&...) {}

// The account request delegate: the handlers it was asked for, by their request's method name.
class RecordingAccountRequestDelegate final : public hvx::core::DaemonAccountRequests {
 public:
  std::vector<std::string> calls;
// Records the method name as written in the list, not the name HVX_PP_HANDLER builds for the
// handler. The expected names in the rows must therefore use the list's form, such as
// "enableAccount".
#define HVX_RECORD_ACCOUNT_REQUEST(method, ...)                                                          \
  void HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_PARAMS(__VA_ARGS__), const QLMessageContext&) override { \
    forwardingIgnore(HVX_PP_NAMES(__VA_ARGS__));                                                          \
    calls.push_back(#method);                                                                             \
  }
  HVX_DAEMON_ACCOUNT_REQUESTS(HVX_RECORD_ACCOUNT_REQUEST)
#undef HVX_RECORD_ACCOUNT_REQUEST
};

class AccountRequestForwardingFixture : public hvx::test::DecodedRequestFixture {};

TEST_F(AccountRequestForwardingFixture, DecodedAccountRequestsReachTheInstalledDelegate) {
  auto delegate = std::make_shared<RecordingAccountRequestDelegate>();
  hvx::Instances::installForTesting<hvx::core::DaemonAccountRequests>(delegate);
  struct Row {
    const char* selector;
    hvx::Value::Array arguments;
    const char* reaches;  // empty: refused by the decoding
  };
  const hvx::Value id("A");
  // Several rows differ from an accepted one in a single argument: a string for the account
  // configuration, or the number 7 for an account ID. Others show that an empty Value passes for
  // the token, the password and the account info.
  const std::vector<Row> rows = {
      {"setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:",
       {hvx::Value("a@b.c"), hvx::Value("com.vexlo.torvik"), hvx::Value(1), hvx::Value(hvx::ValueDictionary()),
        hvx::Value(), hvx::Value(), hvx::Value("T")},
       "setupAccountWithLoginIDServiceNameAccountTypeAccountConfigAuthTokenPasswordTransactionID"},
      {"setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:",
       {hvx::Value("a@b.c"), hvx::Value("com.vexlo.torvik"), hvx::Value(1), hvx::Value("not a dictionary"),
        hvx::Value(), hvx::Value(), hvx::Value("T")},
       ""},
      {"addAccountWithLoginID:serviceName:uniqueID:accountType:accountInfo:",
       {hvx::Value("a@b.c"), hvx::Value("com.vexlo.torvik"), id, hvx::Value(1), hvx::Value()},
       "addAccountWithLoginIDServiceNameUniqueIDAccountTypeAccountInfo"},
      {"enableAccount:", {id}, "enableAccount"},
      {"enableAccount:", {hvx::Value(7)}, ""},
      {"disableAccount:", {id}, "disableAccount"},
      {"_removeAndDeregisterAccount:", {id}, "_removeAndDeregisterAccount"},
      {"updateAccount:withAccountInfo:", {id, hvx::Value(hvx::Value::Array{})}, ""},
      {"addAliases:toAccount:", {hvx::Value(hvx::Value::Array{hvx::Value("x")}), id}, "addAliasesToAccount"},
      {"_reregisterAndReidentify:account:", {hvx::Value(true), id}, "_reregisterAndReidentifyAccount"},
      {"deactivateAndPurgeIdentifyForAccount:", {id}, "deactivateAndPurgeIdentifyForAccount"},
      {"incomingAccountSyncMessage:", {hvx::Value(hvx::ValueDictionary{{"c", hvx::Value(1)}})},
       "incomingAccountSyncMessage"},
      {"incomingAccountSyncMessage:", {hvx::Value("not a dictionary")}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selector);
    // One delegate serves all rows, so a call left from an earlier row would spoil the check that
    // exactly one handler ran.
    delegate->calls.clear();
    const bool decoded = perform(row.selector, row.arguments);
    EXPECT_EQ(decoded, *row.reaches != '\0');
    if (*row.reaches) {
      EXPECT_EQ(delegate->calls, std::vector<std::string>{row.reaches});
    } else {
      EXPECT_TRUE(delegate->calls.empty());
    }
  }
}

TEST_F(AccountRequestForwardingFixture, WithoutADelegateARequestIsNotYetAvailable) {
  // Decoding succeeds without a delegate; the gap appears only when the request is handled, as a
  // log line naming the handler.
  ASSERT_TRUE(perform("enableAccount:", {hvx::Value("A")}));
  EXPECT_TRUE(log_->containsText("enableAccountMessageContext"));
}

TEST_F(AccountRequestForwardingFixture, EveryAccountRequestRunsOnTheMainQueue) {
  for (const hvx::ProtocolOperation& operation : hvx::ProtocolTable::daemonProtocol().operations()) {
    const std::string selector(operation.selector);
    bool listed = false;
// Expands to one comparison per listed request, combined with "or", so listed ends up true if the
// operation's index matches one of them.
#define HVX_LISTED_ACCOUNT_REQUEST(method, ...) \
  listed = listed || static_cast<hvx::DaemonRequest>(operation.index) == hvx::DaemonRequest::method;
    HVX_DAEMON_ACCOUNT_REQUESTS(HVX_LISTED_ACCOUNT_REQUEST)
#undef HVX_LISTED_ACCOUNT_REQUEST
    if (!listed) continue;
    SCOPED_TRACE(selector);
    EXPECT_EQ(hvx::requestQueueForSelector(selector), hvx::RequestQueue::Main);
  }
  // A counterexample: this selector is not sent to the main queue, so the checks above cannot pass
  // merely because every selector gets the same answer.
  EXPECT_EQ(hvx::requestQueueForSelector("rollKeys"), hvx::RequestQueue::OfItsPriority);
}

}  // namespace
