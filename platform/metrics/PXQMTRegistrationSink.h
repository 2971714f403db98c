#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/value/Value.h"

// One registration metric as submitted: the function's name and its arguments in order, an
// absent one as null.
struct PXQMTRegistrationSubmission {
  std::string function;
  std::vector<hvx::Value> arguments;

  friend bool operator==(const PXQMTRegistrationSubmission&, const PXQMTRegistrationSubmission&) = default;

  // "PXQMTLogRegistrationAuthenticate(null, 1, 2, 0, -1, 0, 1, null, null, null)".
  std::string description() const;
};
void PrintTo(const PXQMTRegistrationSubmission& submission, std::ostream* out);

// Where the PXQMTLogRegistration... functions deliver. Without an installed instance the
// process uses the logging one. Implementations are safe to call from any thread.
class PXQMTRegistrationSink {
 public:
  virtual ~PXQMTRegistrationSink() = default;

  // The process's sink (through hvx::Instances): the logging one unless a test installs another.
  static std::shared_ptr<PXQMTRegistrationSink> sharedInstance();

  virtual void submit(PXQMTRegistrationSubmission submission) = 0;
};

namespace platform {

// The sink of a running daemon on Linux, where there is no metrics service: one log line each.
class LoggingPXQMTRegistrationSink final : public PXQMTRegistrationSink {
 public:
  void submit(PXQMTRegistrationSubmission submission) override;
};

}  // namespace platform
