#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The registration metrics of the platform's metrics library (PXQMT). Each call hands one
// submission, its arguments in the order written here, to the process's
// PXQMTRegistrationSink: in a running daemon a log line, in tests a recording
// (docs/formats.md, "Registration metrics"). Calls never fail towards the caller. Any thread.

// The outcome of one directory request, as every request metric reports it.
struct PXQMTRegistrationOutcome {
  bool success = false;
  int64_t connectionType = 1;     // 2 over Wi-Fi (active and reachable), else 1
  int64_t responseCode = 0;       // the metric response code (0 on success)
  int64_t registrationError = -1; // the metric registration error (-1 on success)
  // The delivery error's code in exactly one of three slots on a failure; none on success.
  std::optional<int64_t> genericErrorCode;
  std::optional<int64_t> urlErrorCode;
  std::optional<int64_t> posixErrorCode;
};

// `guid` is the submission's identifier or context; the callers pass none.
void PXQMTLogRegistrationAuthenticate(const std::optional<std::string>& guid, const PXQMTRegistrationOutcome& outcome,
                                      bool isPhoneNumber, bool isVexloID);
void PXQMTLogRegistrationRegister(const std::optional<std::string>& guid, const PXQMTRegistrationOutcome& outcome,
                                  bool isPhoneNumber, bool isVexloID);
void PXQMTLogRegistrationGetHandles(const std::optional<std::string>& guid, const PXQMTRegistrationOutcome& outcome);
void PXQMTLogRegistrationGetDependentRegistrations(const std::optional<std::string>& guid,
                                                   const PXQMTRegistrationOutcome& outcome);
void PXQMTLogRegistrationProfileAuthenticate(const std::optional<std::string>& guid,
                                             const PXQMTRegistrationOutcome& outcome);
void PXQMTLogRegistrationProfileValidateInvitationContext(const std::optional<std::string>& guid,
                                                          const PXQMTRegistrationOutcome& outcome);
// The vetting and link metrics carry one more number, reported before the error slots.
void PXQMTLogRegistrationProfileValidateHandle(const std::optional<std::string>& guid,
                                               const PXQMTRegistrationOutcome& outcome, int64_t extra);
void PXQMTLogRegistrationProfileLinkHandles(const std::optional<std::string>& guid,
                                            const PXQMTRegistrationOutcome& outcome, int64_t extra);
void PXQMTLogRegistrationProfileUnLinkHandles(const std::optional<std::string>& guid,
                                              const PXQMTRegistrationOutcome& outcome);
// Seconds since the identification SMS was sent.
void PXQMTLogRegistrationPhoneNumberReceivedSMS(const std::optional<std::string>& guid, double secondsSinceSend);
// The metric registration error, the seconds since the identification started, the SMS count.
void PXQMTLogRegistrationPhoneNumberValidationFinished(const std::optional<std::string>& guid,
                                                       int64_t registrationError, double seconds,
                                                       int64_t numberOfSMSSent);

// The end of one peer query set: `first` (0), success, connection kind (3 through the push
// channel, 2 over Wi-Fi, else 1), elapsed seconds, whether it asked for non-e-mail and for
// e-mail URIs, the metric response code, the error code in the generic, URL and POSIX slots
// (each none when it does not apply), and whether the push channel was tried. Submitted under
// the same sink as the registration metrics.
struct PXQMTQalmoQueryOutcome {
  bool success = false;
  int64_t connectionType = 1;
  double seconds = 0;
  bool hasNonEmail = false;
  bool hasEmail = false;
  int64_t responseCode = 0;
  std::optional<int64_t> errorCode;     // POSIX, URL or network-stack error
  std::optional<int64_t> urlErrorCode;  // URL or network-stack error
  std::optional<int64_t> posixErrorCode;
  bool attemptedPushChannel = false;
};
void PXQMTLogQalmoQueryFinished(int64_t first, const PXQMTQalmoQueryOutcome& outcome);
