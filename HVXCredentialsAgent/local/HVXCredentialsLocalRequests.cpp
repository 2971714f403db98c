/*
 * Translates between the local clients' dictionaries and the paired-device protocol. A local
 * request is checked and copied key by key into a protocol request, sent through the service
 * interface, and its completion turns the response into the client's reply keys. Separately, one
 * handler per response command logs what arrives, and the one for device information also passes
 * it to the stores. Request and reply are built from explicit key lists, so a key that is not
 * listed for a command does not cross over.
 */
#include "HVXCredentialsAgent/local/HVXCredentialsLocalRequests.h"

#include <string>
#include <utility>

#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialMessage.h"
#include "HVXCredentialsAgent/responder/HVXCredentialsDeviceInfoKeys.h"
#include "platform/foundation/HVXRemoteCredentialLocalKeys.h"
#include "platform/ipc/QLBraskDictionary.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/QJCoding.h"

namespace {

// The handles are constexpr because the constexpr table of response lines below holds copies of
// them. Device information uses the pairing log and account sync its own; the request for device
// information writes to the general log as well.
constexpr hvx::LogHandle kLocalRequestsLog = OSLogHandleForHVXCategory("HVXCredentialsDaemonHVXInterface");
constexpr hvx::LogHandle kLocalRequestsPairingLog = OSLogHandleForHVXCategory("MKPairing");
constexpr hvx::LogHandle kLocalRequestsAccountSyncLog = OSLogHandleForHVXCategory("AccountSync");

// Copies one value from `local` under `key` (a request's keys from a local request, or a local
// reply's keys from a response), when it is there and of its kind.
void localRequestsCopyString(hvx::ValueDictionary& keys, std::string_view key, const hvx::ValueDictionary& local,
                             std::string_view localKey) {
  // A missing string leaves `key` unset instead of storing an empty one, so the receiver can tell
  // the two apart.
  if (std::optional<std::string> value = QLGetBraskStringFromDictionary(local, localKey)) keys.set(std::string(key), hvx::Value(*value));
}
void localRequestsCopyBool(hvx::ValueDictionary& keys, std::string_view key, const hvx::ValueDictionary& local,
                           std::string_view localKey) {
  // Unlike the string and array helpers this has no presence test: the key is written whatever the
  // getter returns, so a flag absent from `local` still appears in the result.
  keys.set(std::string(key), hvx::Value(QLGetBraskBoolFromDictionary(local, localKey)));
}
void localRequestsCopyArray(hvx::ValueDictionary& keys, std::string_view key, const hvx::ValueDictionary& local,
                            std::string_view localKey) {
  // The getter's optional owns its array, so the elements are moved on and not copied a second
  // time.
  if (std::optional<hvx::Value::Array> value = QLGetBraskArrayFromDictionary(local, localKey)) keys.set(std::string(key), hvx::Value(std::move(*value)));
}

// The archived account-sync payload: the message dictionary's binary property list.
std::optional<hvx::ValueDictionary> localRequestsArchivedPayload(const hvx::ValueDictionary& local) {
  // The size is tested before decoding, so an oversized archive never reaches the decoder; one of
  // exactly the maximum size is still accepted. Missing, oversized and undecodable data all give
  // the caller the same empty result.
  std::optional<hvx::Data> archived = QLGetBraskDataFromDictionary(local, kHVXRemoteCredentialLocalMessage);
  if (!archived || archived->size() > kHVXRemoteCredentialMaxArchivedMessage) return std::nullopt;
  return QJDecodeDictionary(*archived);
}

// The part shared by replies to commands 2, 4, 6 and 8. Profile and request IDs are left to the
// callers, since those differ by command.
void replyCopyCredentialStrings(hvx::ValueDictionary& reply, const hvx::ValueDictionary& response) {
  localRequestsCopyString(reply, kHVXRemoteCredentialLocalUserName, response, HVXRemoteCredentialKeyUserName);
  localRequestsCopyString(reply, kHVXRemoteCredentialReplyServiceIdentifier, response, HVXRemoteCredentialKeyService);
  localRequestsCopyString(reply, kHVXRemoteCredentialReplyOutServiceID, response, HVXRemoteCredentialKeyOutServiceID);
  localRequestsCopyString(reply, kHVXRemoteCredentialReplyOutSelfID, response, HVXRemoteCredentialKeyOutSelfID);
  localRequestsCopyString(reply, kHVXRemoteCredentialReplyPasswordOrToken, response, HVXRemoteCredentialKeyPasswordOrToken);
}
// For the two prompting commands only, 6 and 8. All three flags are written even when the response
// lacks them.
void replyCopyPromptFlags(hvx::ValueDictionary& reply, const hvx::ValueDictionary& response) {
  localRequestsCopyBool(reply, kHVXRemoteCredentialReplyWasCancelled, response, HVXRemoteCredentialKeyWasCancelled);
  localRequestsCopyBool(reply, kHVXRemoteCredentialReplyWasSavedInKeychain, response, HVXRemoteCredentialKeyWasSavedInKeychain);
  localRequestsCopyBool(reply, kHVXRemoteCredentialReplyForgotPasswordClicked, response, HVXRemoteCredentialKeyForgotPasswordClicked);
}

// The sender's name in log lines of a failure, by request command.
const char* localRequestsSenderName(uint32_t command) {
  switch (command) {
    case kHVXRemoteCredentialCommandFetchPassword: return "_sendFetchPasswordRequestToHVX:withCompletionBlock:";
    case kHVXRemoteCredentialCommandFetchAuthToken: return "_sendFetchAuthTokenRequestToHVX:withCompletionBlock:";
    case kHVXRemoteCredentialCommandRequestPassword: return "_sendRequestPasswordRequestToHVX:withCompletionBlock:";
    case kHVXRemoteCredentialCommandRequestAuthToken: return "_sendRequestAuthTokenRequestToHVX:withCompletionBlock:";
    case kHVXRemoteCredentialCommandFetchQLPX: return "_sendFetchQLPXRequestToHVX:withCompletionBlock:";
    case kHVXRemoteCredentialCommandRequestDeviceInfo: return "_sendHVXLocalDeviceInfoRequestToHVX:withCompletionBlock:";
    case kHVXRemoteCredentialCommandRequestIDStatus: return "_sendIDStatusQueryRequestToHVX:withCompletionBlock:";
    case kHVXRemoteCredentialCommandAccountSyncMessage: return "_sendAccountSyncMessageToHVX:withCompletionBlock:";
    case kHVXRemoteCredentialCommandFetchRA: return "_sendFetchRARequestToHVX:withCompletionBlock:";
    default: return "forwardIPCRequestToHVX:withCompletionBlock:";
  }
}

}  // namespace

std::optional<HVXCredentialsForwardedRequest> HVXCredentialsRequestFromLocal(const hvx::ValueDictionary& local) {
  // Read as a signed 64-bit value so that the range can be tested before narrowing. Without that
  // test 4294967297 would wrap to 1 in the cast and pass as a password fetch. Within the range, 0
  // and 19 are refused as unknown, and 2 because it is a response number.
  const int64_t command = QLGetBraskIntFromDictionary(local, kHVXRemoteCredentialLocalCommand);
  if (command < 0 || command > UINT32_MAX || !HVXRemoteCredentialIsRequestCommand(static_cast<uint32_t>(command))) {
    return std::nullopt;
  }
  HVXCredentialsForwardedRequest request;
  request.command = static_cast<uint32_t>(command);
  hvx::ValueDictionary& keys = request.keys;
  switch (request.command) {
    // Both fetches take the same three strings; any that the client left out is simply not sent.
    case kHVXRemoteCredentialCommandFetchPassword:
    case kHVXRemoteCredentialCommandFetchAuthToken:
      localRequestsCopyString(keys, HVXRemoteCredentialKeyProfileID, local, kHVXRemoteCredentialLocalProfileID);
      localRequestsCopyString(keys, HVXRemoteCredentialKeyUserName, local, kHVXRemoteCredentialLocalUserName);
      localRequestsCopyString(keys, HVXRemoteCredentialKeyService, local, kHVXRemoteCredentialLocalService);
      break;
    case kHVXRemoteCredentialCommandRequestPassword:  // no profile ID, whatever the client gave
      localRequestsCopyString(keys, HVXRemoteCredentialKeyUserName, local, kHVXRemoteCredentialLocalUserName);
      localRequestsCopyString(keys, HVXRemoteCredentialKeyService, local, kHVXRemoteCredentialLocalService);
      localRequestsCopyBool(keys, HVXRemoteCredentialKeyBadPassword, local, kHVXRemoteCredentialLocalBadPassword);
      localRequestsCopyBool(keys, HVXRemoteCredentialKeyShowForgotPassword, local, kHVXRemoteCredentialLocalShowForgotPassword);
      localRequestsCopyBool(keys, HVXRemoteCredentialKeyShouldRememberPassword, local,
                            kHVXRemoteCredentialLocalShouldRememberPassword);
      break;
    case kHVXRemoteCredentialCommandRequestAuthToken:  // no should-remember flag
      localRequestsCopyString(keys, HVXRemoteCredentialKeyProfileID, local, kHVXRemoteCredentialLocalProfileID);
      localRequestsCopyString(keys, HVXRemoteCredentialKeyUserName, local, kHVXRemoteCredentialLocalUserName);
      localRequestsCopyString(keys, HVXRemoteCredentialKeyService, local, kHVXRemoteCredentialLocalService);
      localRequestsCopyBool(keys, HVXRemoteCredentialKeyBadPassword, local, kHVXRemoteCredentialLocalBadPassword);
      localRequestsCopyBool(keys, HVXRemoteCredentialKeyShowForgotPassword, local, kHVXRemoteCredentialLocalShowForgotPassword);
      break;
    case kHVXRemoteCredentialCommandRequestIDStatus:
      // The IDs travel as one array; when the client gives none the key is left out, while both
      // query flags are still written.
      localRequestsCopyArray(keys, HVXRemoteCredentialKeyIDs, local, kHVXRemoteCredentialLocalIDs);
      localRequestsCopyString(keys, HVXRemoteCredentialKeyService, local, kHVXRemoteCredentialLocalService);
      localRequestsCopyBool(keys, HVXRemoteCredentialKeyLightQuery, local, kHVXRemoteCredentialLocalLightQuery);
      localRequestsCopyBool(keys, HVXRemoteCredentialKeyAllowQuery, local, kHVXRemoteCredentialLocalAllowQuery);
      break;
    case kHVXRemoteCredentialCommandAccountSyncMessage:
      // When the payload can't be read the request is still returned, only without its payload
      // key; the result is empty solely for a bad command.
      if (std::optional<hvx::ValueDictionary> payload = localRequestsArchivedPayload(local)) {
        keys.set(std::string(HVXRemoteCredentialKeySyncPayload), hvx::Value(std::move(*payload)));
      }
      break;
    case kHVXRemoteCredentialCommandFetchRA:
      localRequestsCopyArray(keys, HVXRemoteCredentialKeyServiceTypes, local, kHVXRemoteCredentialLocalServiceTypes);
      break;
    default:  // 9 and 11 carry nothing
      break;
  }
  return request;
}

// `command` here is the response's number, not the request's: a password fetch goes out as 1 and
// its reply is built under 2. An odd number would reach the default case and give an empty reply,
// just as a failure or a missing response does.
hvx::ValueDictionary HVXCredentialsLocalReplyKeys(uint32_t command, const std::optional<hvx::ValueDictionary>& response,
                                                  bool success) {
  hvx::ValueDictionary reply;
  if (!success || !response) return reply;
  switch (command) {
    case kHVXRemoteCredentialCommandFetchPasswordResponse:
    case kHVXRemoteCredentialCommandFetchAuthTokenResponse:  // no request ID, though the response has one
      localRequestsCopyString(reply, kHVXRemoteCredentialLocalProfileID, *response, HVXRemoteCredentialKeyProfileID);
      replyCopyCredentialStrings(reply, *response);
      break;
    // No profile ID is copied back here, matching request 5, which sends none.
    case kHVXRemoteCredentialCommandRequestPasswordResponse:
      localRequestsCopyString(reply, kHVXRemoteCredentialReplyRequestID, *response, HVXRemoteCredentialKeyRequestID);
      replyCopyCredentialStrings(reply, *response);
      replyCopyPromptFlags(reply, *response);
      break;
    case kHVXRemoteCredentialCommandRequestAuthTokenResponse:
      localRequestsCopyString(reply, kHVXRemoteCredentialLocalProfileID, *response, HVXRemoteCredentialKeyProfileID);
      localRequestsCopyString(reply, kHVXRemoteCredentialReplyRequestID, *response, HVXRemoteCredentialKeyRequestID);
      replyCopyCredentialStrings(reply, *response);
      replyCopyPromptFlags(reply, *response);
      break;
    case kHVXRemoteCredentialCommandFetchQLPXResponse:
      if (std::optional<hvx::Value::Array> infos = QLGetBraskArrayFromDictionary(*response, HVXRemoteCredentialKeyQalmoAccountInfo)) {
        reply.set(std::string(kHVXRemoteCredentialReplyQalmoAccountInfo), hvx::Value(std::move(*infos)));
      }
      break;
    case kHVXRemoteCredentialCommandRequestDeviceInfoResponse:
    case kHVXRemoteCredentialCommandAccountSyncMessageResponse:
      // The client learns only whether the request succeeded. The device values in response 12 are
      // not put into this reply; they reach the stores through the handler installed for that
      // response.
      localRequestsCopyBool(reply, kHVXRemoteCredentialReplySuccess, *response, HVXRemoteCredentialKeySuccess);
      break;
    case kHVXRemoteCredentialCommandRequestIDStatusResponse:
      localRequestsCopyBool(reply, kHVXRemoteCredentialReplySuccess, *response, HVXRemoteCredentialKeySuccess);
      QLInsertDictionariesToBraskDictionary(
          reply, {{kHVXRemoteCredentialReplyIDStatusUpdates,
                   QLGetBraskDictionaryFromDictionary(*response, HVXRemoteCredentialKeyIdStatusUpdates)}});
      localRequestsCopyString(reply, kHVXRemoteCredentialReplyFromURI, *response, HVXRemoteCredentialKeyFromURI);
      break;
    case kHVXRemoteCredentialCommandFetchRAResponse:
      // The account map is nested, so it goes in as a whole dictionary under the reply's own key.
      QLInsertDictionariesToBraskDictionary(
          reply, {{kHVXRemoteCredentialReplyAccountMap,
                   QLGetBraskDictionaryFromDictionary(*response, HVXRemoteCredentialKeyAccountMap)}});
      break;
    default:
      break;
  }
  return reply;
}

// Converts, sends and replies. The interface is used only during this call and is not captured by
// the completion, which holds just the reply step and the request's command.
void HVXCredentialsForwardIPCRequestToHVX(HVXCredentialsDaemonHVXInterface& interface, const hvx::ValueDictionary& local,
                                          HVXCredentialsLocalReply reply) {
  std::optional<HVXCredentialsForwardedRequest> request = HVXCredentialsRequestFromLocal(local);
  if (!request) {
    // Answered at once, so that the client does not wait and the request leaves the in-flight count.
    QLLog(kLocalRequestsLog, "Could forward command %d to HVX",
          QLGetBraskIntFromDictionary(local, kHVXRemoteCredentialLocalCommand));
    // Calling an empty std::function throws, so the reply step is tested here and again in the
    // completion.
    if (reply) reply({});
    return;
  }
  // Copied out of the local `request`, because the completion captures it and may run after this
  // function has returned.
  const uint32_t command = request->command;
  if (command == kHVXRemoteCredentialCommandRequestDeviceInfo) {
    QLLog(kLocalRequestsLog, "About to send device info request to HVX");
    QLLog(kLocalRequestsPairingLog, "Requesting remote device info");
  } else if (command == kHVXRemoteCredentialCommandRequestIDStatus) {
    QLLog(kLocalRequestsLog, "About to ID Query request to HVX");
  } else if (command == kHVXRemoteCredentialCommandAccountSyncMessage) {
    QLLog(kLocalRequestsAccountSyncLog, "Sending account sync message to paired device");
  }
  interface.sendRequest(command, std::move(request->keys),
                        [reply = std::move(reply), command](uint32_t responseCommand,
                                                            std::optional<hvx::ValueDictionary> response, bool success) {
                          // Tested on the request's command, so a failed device information
                          // request is logged under pairing; other failures show only as an empty
                          // reply.
                          if (!success && command == kHVXRemoteCredentialCommandRequestDeviceInfo) {
                            QLWarn(kLocalRequestsPairingLog, "%@ Could not send remote credentials request",
                                   std::string(localRequestsSenderName(command)));
                          }
                          // The reply is built from the response's command, so request 13
                          // completing with 14 yields the status updates and the sender URI.
                          if (reply) reply(HVXCredentialsLocalReplyKeys(responseCommand, response, success));
                        });
}

// Walks the key table and not the response, so a response key that the table does not name is
// dropped. Values are copied as they are, with no check of their kind, and absent ones are
// skipped.
hvx::ValueDictionary HVXCredentialsPairedDeviceInfoFromResponse(const hvx::ValueDictionary& response) {
  hvx::ValueDictionary info;
  for (const HVXCredentialsDeviceInfoKey& pair : HVXCredentialsDeviceInfoKeys()) {
    if (const hvx::Value* value = response.find(pair.messageKey)) info.set(std::string(pair.deviceProperty), *value);
  }
  return info;
}

void HVXCredentialsInstallResponseHandlers(HVXCredentialsDaemonHVXInterface& interface,
                                           std::shared_ptr<HVXCredentialsStores> stores) {
  struct ResponseLogLine {
    uint32_t command;
    hvx::LogHandle log;
    const char* text;
  };
  // One row for each even command from 2 to 18. A new response command needs a row here, or this
  // function installs no handler for it.
  static constexpr ResponseLogLine kResponseLines[] = {
      {kHVXRemoteCredentialCommandFetchPasswordResponse, kLocalRequestsLog, "Received fetch password response message: %@"},
      {kHVXRemoteCredentialCommandFetchAuthTokenResponse, kLocalRequestsLog, "Received fetch auth token response message: %@"},
      {kHVXRemoteCredentialCommandRequestPasswordResponse, kLocalRequestsLog, "Received request password response message: %@"},
      {kHVXRemoteCredentialCommandRequestAuthTokenResponse, kLocalRequestsLog, "Received request auth token response message: %@"},
      {kHVXRemoteCredentialCommandFetchQLPXResponse, kLocalRequestsLog, "Received fetch Pellux and Qalmo info response message: %@"},
      {kHVXRemoteCredentialCommandRequestDeviceInfoResponse, kLocalRequestsPairingLog, "Received remote device info: %@"},
      {kHVXRemoteCredentialCommandRequestIDStatusResponse, kLocalRequestsLog, "Received ID Query response message V2 : %@"},
      {kHVXRemoteCredentialCommandAccountSyncMessageResponse, kLocalRequestsAccountSyncLog, "Received incoming account sync message response %@"},
      {kHVXRemoteCredentialCommandFetchRAResponse, kLocalRequestsLog, "Received fetch remote account response message: %@"},
  };
  for (const ResponseLogLine& line : kResponseLines) {
    const bool deviceInfo = line.command == kHVXRemoteCredentialCommandRequestDeviceInfoResponse;
    // Each handler captures its row by value, so it does not depend on the loop variable; the
    // copied text pointer refers to a literal. Each also shares ownership of `stores`, which
    // therefore lives at least as long as the handlers do.
    interface.setResponseHandler(line.command, [line, deviceInfo, stores](const hvx::ValueDictionary& response) {
      if (deviceInfo) {
        // Device keys are shown by name only.
        std::vector<std::string> present;
        for (const auto& [key, value] : response) present.push_back(key);
        QLLog(line.log, line.text, hvx::Value(hvx::Value::Array(present.begin(), present.end())));
        // With null stores the response is only logged.
        if (stores) stores->setPairedDeviceInfo(HVXCredentialsPairedDeviceInfoFromResponse(response));
        // Leaving here keeps the device information away from the general line below, which logs
        // the message's contents and not just its key names.
        return;
      }
      QLLog(line.log, line.text, HVXRemoteCredentialLoggableMessage(response));
    });
  }
}
