#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/core/api/DaemonRegistrationRequests.h"
#include "HVXAgent/core/clients/DaemonRegistrationRequestList.h"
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

// Takes any arguments and does nothing with them, so that the generated overrides below can name
// their parameters without leaving them unused.
template <typename... Arguments>
void registrationForwardingIgnore(const Arguments&...) {}

// The registration request delegate: the handlers it was asked for, by their request's method name.
class RecordingRegistrationRequestDelegate final : public hvx::core::DaemonRegistrationRequests {
 public:
  std::vector<std::string> calls;
// Makes one override for each entry of the request list. For a request without arguments,
// __VA_OPT__ drops both the comma before the context and the call that uses up the parameters.
// What is recorded is the list's method name, not the longer handler name built from it. As each
// is an override, an entry that does not match the interface fails to compile.
#define HVX_RECORD_REGISTRATION_REQUEST(method, ...)                                                       \
  void HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_PARAMS(__VA_ARGS__) __VA_OPT__(, ) const QLMessageContext&) \
      override {                                                                                            \
    __VA_OPT__(registrationForwardingIgnore(HVX_PP_NAMES(__VA_ARGS__));)                                    \
    calls.push_back(#method);                                                                               \
  }
  HVX_DAEMON_REGISTRATION_REQUESTS(HVX_RECORD_REGISTRATION_REQUEST)
#undef HVX_RECORD_REGISTRATION_REQUEST
};

class RegistrationRequestForwardingFixture : public hvx::test::DecodedRequestFixture {};

TEST_F(RegistrationRequestForwardingFixture, DecodedRegistrationRequestsReachTheInstalledDelegate) {
  auto delegate = std::make_shared<RecordingRegistrationRequestDelegate>();
  // Installed before the first call, since this is where the handlers' requests must end up. The
  // test keeps its own pointer to read the record, and the fixture's tear-down removes the
  // instance.
  hvx::Instances::installForTesting<hvx::core::DaemonRegistrationRequests>(delegate);
  struct Row {
    const char* selector;
    hvx::Value::Array arguments;
    const char* reaches;  // empty: refused by the decoding
  };
  const hvx::Value text("x");
  const hvx::Value none;
  // The expected name is the selector with its colons removed and the letter after each one
  // capitalised, so "reportQalmoSpam:toURI:" gives "reportQalmoSpamToURI". Rows with an empty name
  // repeat an accepted selector with one argument of the wrong type, such as 7 where an empty
  // value passes, or text in place of a dictionary, a number or an array.
  const std::vector<Row> rows = {
      {"hardDeregister", {}, "hardDeregister"},
      {"triggerFinalDeregister", {}, "triggerFinalDeregister"},
      {"kickGetDependentForAccount:", {none}, "kickGetDependentForAccount"},
      {"kickGetDependentForAccount:", {hvx::Value(7)}, ""},
      {"reRegisterWithUserID:action:service:", {text, hvx::Value(2), text}, "reRegisterWithUserIDActionService"},
      {"rollKeys", {}, "rollKeys"},
      {"nimbroSignInWithUserName:authToken:password:accountInfo:accountStatus:handles:",
       {text, none, text, hvx::Value(hvx::ValueDictionary()), hvx::Value(0), hvx::Value(hvx::Value::Array{})},
       "nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandles"},
      {"nimbroSignInWithUserName:authToken:password:accountInfo:accountStatus:handles:",
       {text, none, text, text, hvx::Value(0), hvx::Value(hvx::Value::Array{})}, ""},
      {"nimbroUpdateForUserName:accountInfo:", {text, hvx::Value(hvx::ValueDictionary())},
       "nimbroUpdateForUserNameAccountInfo"},
      {"nimbroSignOut", {}, "nimbroSignOut"},
      {"nimbroSignInHackWithUserName:password:", {text, none}, "nimbroSignInHackWithUserNamePassword"},
      {"nimbroSignOutHack", {}, "nimbroSignOutHack"},
      {"hvxNimbroSignInDataMigratorForID:", {text}, "hvxNimbroSignInDataMigratorForID"},
      {"vexloCareSignInUserName:KSID:authToken:requestID:", {text, text, text, text},
       "vexloCareSignInUserNameKSIDAuthTokenRequestID"},
      {"vexloCareSignOutUserWithRequestID:", {text}, "vexloCareSignOutUserWithRequestID"},
      {"registrationControlSetRegistrationStateForRegistrationType:toState:requestID:",
       {hvx::Value(0), hvx::Value(1), text}, "registrationControlSetRegistrationStateForRegistrationTypeToStateRequestID"},
      {"registrationControlSetRegistrationStateForRegistrationType:toState:requestID:", {text, hvx::Value(1), text}, ""},
      {"registrationControlGetRegistrationStateForRegistrationType:requestID:", {hvx::Value(0), text},
       "registrationControlGetRegistrationStateForRegistrationTypeRequestID"},
      {"reportQalmoSpam:toURI:", {hvx::Value(hvx::Value::Array{text}), text}, "reportQalmoSpamToURI"},
      {"reportQalmoSpam:toURI:", {text, text}, ""},
      {"reportQalmoUnknownSender:messageID:messageServerTimestamp:toURI:", {text, text, hvx::Value(5), text},
       "reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selector);
    // One delegate serves all rows, so its record must start empty for each.
    delegate->calls.clear();
    const bool decoded = perform(row.selector, row.arguments);
    EXPECT_EQ(decoded, *row.reaches != '\0');
    if (*row.reaches) {
      // Comparing the whole list also shows that the call reached one handler once and no other.
      EXPECT_EQ(delegate->calls, std::vector<std::string>{row.reaches});
    } else {
      EXPECT_TRUE(delegate->calls.empty());
    }
  }
}

TEST_F(RegistrationRequestForwardingFixture, WithoutADelegateARequestIsNotYetAvailable) {
  // `perform` reports only whether the decoding accepted the call, so it is true here although
  // nobody carries the request out. The log entry naming the handler is the visible result.
  ASSERT_TRUE(perform("hardDeregister", {}));
  EXPECT_TRUE(log_->containsText("hardDeregisterWithMessageContext"));
}

TEST_F(RegistrationRequestForwardingFixture, RequestsThatTouchTheRegistryRunOnTheMainQueue) {
  const char* main[] = {"hardDeregister",
                        "triggerFinalDeregister",
                        "kickGetDependentForAccount:",
                        "nimbroSignOut",
                        "hvxNimbroSignInDataMigratorForID:",
                        "vexloCareSignOutUserWithRequestID:",
                        "registrationControlSetRegistrationStateForRegistrationType:toState:requestID:",
                        "reportQalmoSpam:toURI:"};
  // The queue is looked up from the selector alone, so nothing is decoded or performed here.
  for (const char* selector : main) {
    SCOPED_TRACE(selector);
    EXPECT_EQ(hvx::requestQueueForSelector(selector), hvx::RequestQueue::Main);
  }
  // These two are the contrast: they are not tied to the main queue and run on the queue their
  // priority selects.
  EXPECT_EQ(hvx::requestQueueForSelector("rollKeys"), hvx::RequestQueue::OfItsPriority);
  EXPECT_EQ(hvx::requestQueueForSelector("reRegisterWithUserID:action:service:"), hvx::RequestQueue::OfItsPriority);
}

}  // namespace
