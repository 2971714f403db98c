#include "platform/metrics/PXQMTRegistration.h"

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/metrics/PXQMTRegistrationSink.h"

namespace {

constexpr hvx::LogHandle kMetricsLog = OSLogHandleForHVXCategory("Metrics");

// An absent optional still yields a value, a null one, so the arguments after it keep their
// positions.
hvx::Value optionalValue(const std::optional<std::string>& text) { return text ? hvx::Value(*text) : hvx::Value(); }
hvx::Value optionalValue(const std::optional<int64_t>& number) { return number ? hvx::Value(*number) : hvx::Value(); }
// The int64_t makes the value a number rather than a boolean, so true is submitted as 1 and false
// as 0.
hvx::Value flag(bool value) { return hvx::Value(int64_t{value ? 1 : 0}); }

// The sink is looked up for each call rather than kept here, and the local shared_ptr holds it
// alive until its submit returns. With no sink the metric is dropped silently.
void submit(const char* function, std::vector<hvx::Value> arguments) {
  std::shared_ptr<PXQMTRegistrationSink> sink = PXQMTRegistrationSink::sharedInstance();
  if (sink) sink->submit({function, std::move(arguments)});
}

// guid, success, connection type, response code, registration error, `middle`..., the three
// error slots.
void submitRequest(const char* function, const std::optional<std::string>& guid,
                   const PXQMTRegistrationOutcome& outcome, std::initializer_list<hvx::Value> middle) {
  // These five values open each request metric. A call without a guid that failed off Wi-Fi, with
  // an extra number of 3 and URL error 7, gives null, 0, 1, the response code, the registration
  // error, then 3, then null, 7, null: nine arguments in all.
  std::vector<hvx::Value> arguments = {optionalValue(guid), flag(outcome.success), hvx::Value(outcome.connectionType),
                                       hvx::Value(outcome.responseCode), hvx::Value(outcome.registrationError)};
  arguments.insert(arguments.end(), middle.begin(), middle.end());
  // The three slots are pushed even when empty, so they can be found by counting from the end:
  // generic is third from last, URL second from last, POSIX last, whatever the length of `middle`.
  arguments.push_back(optionalValue(outcome.genericErrorCode));
  arguments.push_back(optionalValue(outcome.urlErrorCode));
  arguments.push_back(optionalValue(outcome.posixErrorCode));
  submit(function, std::move(arguments));
}

}  // namespace

void PXQMTLogRegistrationAuthenticate(const std::optional<std::string>& guid, const PXQMTRegistrationOutcome& outcome,
                                      bool isPhoneNumber, bool isVexloID) {
  // The two flags land at positions 5 and 6, counted from 0, which makes ten arguments.
  submitRequest("PXQMTLogRegistrationAuthenticate", guid, outcome, {flag(isPhoneNumber), flag(isVexloID)});
}

void PXQMTLogRegistrationRegister(const std::optional<std::string>& guid, const PXQMTRegistrationOutcome& outcome,
                                  bool isPhoneNumber, bool isVexloID) {
  submitRequest("PXQMTLogRegistrationRegister", guid, outcome, {flag(isPhoneNumber), flag(isVexloID)});
}

void PXQMTLogRegistrationGetHandles(const std::optional<std::string>& guid, const PXQMTRegistrationOutcome& outcome) {
  submitRequest("PXQMTLogRegistrationGetHandles", guid, outcome, {});
}

void PXQMTLogRegistrationGetDependentRegistrations(const std::optional<std::string>& guid,
                                                   const PXQMTRegistrationOutcome& outcome) {
  submitRequest("PXQMTLogRegistrationGetDependentRegistrations", guid, outcome, {});
}

void PXQMTLogRegistrationProfileAuthenticate(const std::optional<std::string>& guid,
                                             const PXQMTRegistrationOutcome& outcome) {
  submitRequest("PXQMTLogRegistrationProfileAuthenticate", guid, outcome, {});
}

void PXQMTLogRegistrationProfileValidateInvitationContext(const std::optional<std::string>& guid,
                                                          const PXQMTRegistrationOutcome& outcome) {
  submitRequest("PXQMTLogRegistrationProfileValidateInvitationContext", guid, outcome, {});
}

void PXQMTLogRegistrationProfileValidateHandle(const std::optional<std::string>& guid,
                                               const PXQMTRegistrationOutcome& outcome, int64_t extra) {
  // The number lands at position 5, where the authenticate and register metrics have their first
  // flag.
  submitRequest("PXQMTLogRegistrationProfileValidateHandle", guid, outcome, {hvx::Value(extra)});
}

void PXQMTLogRegistrationProfileLinkHandles(const std::optional<std::string>& guid,
                                            const PXQMTRegistrationOutcome& outcome, int64_t extra) {
  submitRequest("PXQMTLogRegistrationProfileLinkHandles", guid, outcome, {hvx::Value(extra)});
}

void PXQMTLogRegistrationProfileUnLinkHandles(const std::optional<std::string>& guid,
                                              const PXQMTRegistrationOutcome& outcome) {
  submitRequest("PXQMTLogRegistrationProfileUnLinkHandles", guid, outcome, {});
}

// There is no request outcome to report here, so this bypasses submitRequest and submits two
// arguments without error slots.
void PXQMTLogRegistrationPhoneNumberReceivedSMS(const std::optional<std::string>& guid, double secondsSinceSend) {
  submit("PXQMTLogRegistrationPhoneNumberReceivedSMS", {optionalValue(guid), hvx::Value(secondsSinceSend)});
}

void PXQMTLogRegistrationPhoneNumberValidationFinished(const std::optional<std::string>& guid,
                                                       int64_t registrationError, double seconds,
                                                       int64_t numberOfSMSSent) {
  submit("PXQMTLogRegistrationPhoneNumberValidationFinished",
         {optionalValue(guid), hvx::Value(registrationError), hvx::Value(seconds), hvx::Value(numberOfSMSSent)});
}

// ---- sinks ----

std::string PXQMTRegistrationSubmission::description() const {
  // Null is written out here rather than left to the value's own description. A submission without
  // arguments reads as the name followed by "()".
  std::string text = function + "(";
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) text += ", ";
    text += arguments[i].isNull() ? std::string("null") : arguments[i].description();
  }
  return text + ")";
}

void PrintTo(const PXQMTRegistrationSubmission& submission, std::ostream* out) { *out << submission.description(); }

std::shared_ptr<PXQMTRegistrationSink> PXQMTRegistrationSink::sharedInstance() {
  return hvx::Instances::sharedInstance<PXQMTRegistrationSink>();
}

namespace platform {

void LoggingPXQMTRegistrationSink::submit(PXQMTRegistrationSubmission submission) {
  // The text goes in as an argument and not as the format, so a percent sign inside a value is not
  // taken for a format directive.
  QLLog(kMetricsLog, "PXQMT %@", submission.description());
}

}  // namespace platform

// Lays out its own eleven arguments, since it has no guid, puts the seconds after the connection
// type and ends with a flag behind the error slots. With `first` 0, a default outcome has null at
// positions 7 to 9 and 0 at position 10.
void PXQMTLogQalmoQueryFinished(int64_t first, const PXQMTQalmoQueryOutcome& outcome) {
  submit("PXQMTLogQalmoQueryFinished",
         {hvx::Value(first), flag(outcome.success), hvx::Value(outcome.connectionType), hvx::Value(outcome.seconds),
          flag(outcome.hasNonEmail), flag(outcome.hasEmail), hvx::Value(outcome.responseCode),
          optionalValue(outcome.errorCode), optionalValue(outcome.urlErrorCode),
          optionalValue(outcome.posixErrorCode), flag(outcome.attemptedPushChannel)});
}
