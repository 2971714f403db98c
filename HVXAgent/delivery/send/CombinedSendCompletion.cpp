#include "HVXAgent/delivery/send/CombinedSendCompletion.h"

#include <utility>

#include "platform/log/StructuredLog.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kSendLog = OSLogHandleForHVXCategory("AccountSend");

std::string describe(const std::optional<HVXError>& error) { return error ? error->description() : "(null)"; }

}  // namespace

// A half that does not exist starts out as done, so with hasLocal false the remote's last call
// alone finishes the send. Nothing is reported here: even with neither half, the completion waits
// for a first report.
CombinedSendCompletion::CombinedSendCompletion(Completion completion, bool hasLocal, bool hasRemote, bool reflected,
                                               std::string account)
    : completion_(std::move(completion)),
      reflected_(reflected),
      account_(std::move(account)),
      localLastCall_(!hasLocal || reflected),
      remoteLastCall_(!hasRemote) {
  if (reflected) {
    hvx::logDefault(kSendLog,
                    "Setting localLastCall to YES for this proxied outgoing message so that the completion does not "
                    "rely on the local reflection");
  }
}

void CombinedSendCompletion::localReported(int64_t code, const std::optional<HVXError>& error, bool lastCall) {
  if (reflected_) return;
  hvx::logDefault(kSendLog, "Local send completion block with responseCode %ld error %@ lastCall %@ account %@", code,
                  describe(error), lastCall ? "YES" : "NO", account_);
  localLastCall_ = lastCall;
  keepFirstError(code, error);
  report("Calling combined completion block responseCode %ld error %@ lastCall %@ account %@");
}

void CombinedSendCompletion::remoteReported(int64_t code, const std::optional<HVXError>& error, bool lastCall) {
  // A success is a step only someone debugging reads; a failure is for everyone.
  hvx::logAt(code == 0 && !error ? hvx::LogLevel::Debug : hvx::LogLevel::Default, kSendLog,
             "%@ Remote send completion block with responseCode %ld error %@ lastCall %@", account_, code,
             describe(error), lastCall ? "YES" : "NO");
  remoteLastCall_ = lastCall;
  keepFirstError(code, error);
  report("%@ calling combined completion block responseCode %ld error %@ lastCall %@");
}

void CombinedSendCompletion::keepFirstError(int64_t code, const std::optional<HVXError>& error) {
  // Code and error are stored together and once. If local fails with code 2 and remote then with
  // 8, the caller hears 2 both times.
  if (error && !storedError_) {
    storedError_ = error;
    storedCode_ = code;
  }
}

void CombinedSendCompletion::report(const char* line) {
  // One final call per send, whichever half reports after it.
  if (finished_ || !completion_) return;
  const bool final = localLastCall_ && remoteLastCall_;
  // The server's taking of a message comes as both the all-acknowledged report and the
  // acknowledgement: the caller hears a report that changes nothing once.
  if (!final && lastNotFinal_ && lastNotFinal_->first == storedCode_ && lastNotFinal_->second == storedError_) return;
  if (!final) lastNotFinal_.emplace(storedCode_, storedError_);
  const hvx::LogLevel level = storedCode_ == 0 && !storedError_ ? hvx::LogLevel::Debug : hvx::LogLevel::Default;
  if (line[0] == '%') {
    hvx::logAt(level, kSendLog, line, account_, storedCode_, describe(storedError_), final ? "YES" : "NO");
  } else {
    hvx::logAt(level, kSendLog, line, storedCode_, describe(storedError_), final ? "YES" : "NO", account_);
  }
  const int64_t code = storedCode_;
  const std::optional<HVXError> error = storedError_;
  if (final) {
    finished_ = true;
    storedError_.reset();
  }
  completion_(code, error, final);
}

}  // namespace hvx::delivery
