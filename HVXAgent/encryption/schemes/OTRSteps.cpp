// The OTR steps: the payload protected or opened with the session of an OTR token.
#include <memory>
#include <vector>

#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"
#include "HVXAgent/encryption/schemes/SchemeSupport.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "platform/log/QLLog.h"
#include "platform/log/QLTiming.h"

namespace hvx::encryption {
namespace {

// Gives null both when there is no OTR controller and when the caller has no token, so the step
// below handles either case like a token that has no session.
std::shared_ptr<HVXOTRSession> sessionForToken(const std::optional<std::string>& otrToken) {
  std::shared_ptr<::HVXOTRController> otr = ::HVXOTRController::sharedInstance();
  if (!otr || !otrToken) return nullptr;
  return otr->copySessionForToken(*otrToken);
}

// One OTR step: the session's sign-and-protect (encrypt) or verify-and-expose.
std::optional<hvx::Data> runOTRStep(const hvx::Data& message, const std::optional<std::string>& otrToken,
                                    int64_t priority, bool encrypt) {
  // The check only logs, so a call on the wrong queue still runs the whole step.
  checkEncryptionThreadPriority(priority);
  const char* key = encrypt ? "Encryption" : "Decryption";
  if (encrypt) {
    QLTimingStartTimingForKey(key, "Messages", "Started encryption for token%@", otrToken);
  } else {
    QLTimingStartTimingForKey(key, "Messages", "Started decryption for token: %@", otrToken);
  }
  std::optional<hvx::Data> result;
  std::shared_ptr<HVXOTRSession> session = sessionForToken(otrToken);
  // A missing session does not return early: control falls through to the stop call at the end, so
  // each timing that was started is also stopped.
  if (!session) {
    QLWarn(kWarningLog, "Could not find OTR session for token: %@", otrToken);
  } else {
    std::vector<uint8_t> out;
    // The session writes into a local buffer, which becomes the result only on status 0. Whatever
    // a failed call may have left in it is dropped, and the caller sees none rather than partial
    // bytes.
    const int32_t status = encrypt ? session->signAndProtect(message, out) : session->verifyAndExpose(message, out);
    if (status == 0) {
      result = std::move(out);
    } else if (encrypt) {
      QLLog(kEncryptionLog, "   OTR encryption failed with error: %d", status);
    } else {
      // The failure reaches the caller only as an empty optional. The status number appears in the
      // log and nowhere else, and this step itself makes no call that starts a negotiation.
      QLLog(kTransportEncryptionLog,
            "Unable to decrypt OTR message for %@ with error: %d, kick off session negotiation.", otrToken, status);
    }
  }
  // The key must be the one given to the start call, which is why it is chosen once at the top
  // from the direction.
  if (encrypt) {
    QLTimingStopTimingForKey(key, "Messages", "Done encryption for token/URI: %@", otrToken);
  } else {
    QLTimingStopTimingForKey(key, "Messages", "Done decryption for token/URI: %@", otrToken);
  }
  return result;
}

}  // namespace

std::optional<hvx::Data> HVXEncryptionHelpers::otrEncrypt(const hvx::Data& message,
                                                          const std::optional<std::string>& otrToken,
                                                          int64_t priority) {
  return runOTRStep(message, otrToken, priority, true);
}

std::optional<hvx::Data> HVXEncryptionHelpers::otrDecrypt(const hvx::Data& message,
                                                          const std::optional<std::string>& otrToken,
                                                          int64_t priority) {
  return runOTRStep(message, otrToken, priority, false);
}

}  // namespace hvx::encryption
