// A descriptor a client hands in for one of its real-time sessions. Only a socket in a
// session-socket context, for a session whose account the client may use, is kept; every other
// descriptor is closed here, so none stays open in the daemon.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/requests/RegistrationRequestsSupport.h"
#include "HVXAgent/requests/SocketRequestOptions.h"
#include "HVXAgent/sessions/api/HVXDSession.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/value/Value.h"

namespace hvx::requests {

namespace {

constexpr hvx::LogHandle kHandedInSocketTransportLog = OSLogHandleForTransportCategory("HVXDaemon");

bool handedInSocketEqualsIgnoringCase(const std::optional<std::string>& text, std::string_view expected) {
  if (!text || text->size() != expected.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>((*text)[i])) != std::tolower(static_cast<unsigned char>(expected[i])))
      return false;
  }
  return true;
}

// A socket of a kind a session can listen on: a socket by its file type with a socket type.
bool handedInSocketIsSocket(int descriptor) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  int type = 0;
  socklen_t length = sizeof(type);
  return getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type != 0;
}

}  // namespace

void HVXDaemonCompanionRequests::braskObjectObjectContextMessageContext(
    hvx::UniqueFd object, const std::optional<hvx::ValueDictionary>& objectContext, const QLMessageContext& context) {
  platform::assertMainQueue();
  const hvx::ValueDictionary handedInContext = objectContext.value_or(hvx::ValueDictionary{});
  if (!handedInSocketEqualsIgnoringCase(socketRequestString(handedInContext, "object-type"), "socket") ||
      !handedInSocketEqualsIgnoringCase(socketRequestString(handedInContext, "socket-type"), "session-socket")) {
    return;  // not ours: the descriptor closes with `object`
  }
  const std::optional<std::string> sessionID = socketRequestString(handedInContext, "sessionID");
  QLLog("received socket %@", sessionID.value_or("(null)"));
  if (object.get() < 0) {
    QLWarn("Incorrect objet type passed in as file descriptor");
    return;
  }
  if (!handedInSocketIsSocket(object.get())) {
    QLWarn("Handed-in descriptor for session %@ is not a socket, closing it", sessionID.value_or("(null)"));
    return;
  }
  std::shared_ptr<HVXDSessionController> sessions = HVXDSessionController::sharedInstance();
  std::shared_ptr<HVXDSession> session = sessions && sessionID ? sessions->sessionWithUniqueID(*sessionID) : nullptr;
  if (!session) {
    constexpr const char* kMissing = "HVXDaemon - Could not find session with uniqueID %@ to setup client socket, ignoring...";
    QLWarn(kMissing, sessionID.value_or("(null)"));
    QLLogString(hvx::LogLevel::Warning, "HVXDaemon", "Legacy", kMissing, sessionID.value_or("(null)"));
    QLWarn(kHandedInSocketTransportLog, kMissing, sessionID.value_or("(null)"));
    return;
  }
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = hvx::core::DaemonRequestFrame::sharedInstance();
  if (!frame || !frame->accountWithIdentifierLocalObjectRequiredEntitlement(session->accountID(), context.localObject(),
                                                                            kHVXSessionEntitlement)) {
    return;
  }
  // The session owns a duplicate from here on; the handed-in descriptor closes with `object`.
  const hvx::Value* raw = handedInContext.find("raw-socket");
  const bool isRawSocket = raw && raw->boolValue().value_or(false);
  const int duplicate = ::fcntl(object.get(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) {
    QLWarn("Could not duplicate the handed-in socket for session %@", sessionID.value_or("(null)"));
    return;
  }
  session->startListeningOnClientSocketIsRawSocket(duplicate, isRawSocket);
}

}  // namespace hvx::requests
