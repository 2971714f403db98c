// The synchronous forms of the paired-device transport and the control channel: the scheme on
// the priority's queue while the caller waits; no key check, no lookup, no forgetting.
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/encryption/api/HVXEncryptionHelpers.h"
#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/HVXEncryptionType.h"

namespace hvx::encryption {
namespace {

constexpr hvx::LogHandle kSyncLog = OSLogHandleForHVXCategory("Encryption");

// An empty token counts as absent here, so passing one does not name a recipient.
bool present(const std::optional<hvx::Data>& token) { return token && !token->empty(); }
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// What the request lines print: the token, or the OTR token when there is no token.
std::string requesterForLog(const std::optional<hvx::Data>& token, const std::optional<std::string>& otrToken) {
  if (present(token)) return hvx::truncatedLoggingStringForBytes(*token);
  // With neither token the line prints (null), even when a device ID names the recipient.
  return otrToken ? QLTruncatedLoggingStringForString(*otrToken) : std::string("(null)");
}

size_t sizeOrZero(const std::optional<hvx::Data>& data) { return data ? data->size() : 0; }

// Runs `work` with the schemes on the priority's queue while the caller waits; a request that
// names no token, OTR token or device gets 250 instead, and one without schemes `missingError`.
template <typename Work>
void runSynchronously(HVXEncryptionController& controller, int64_t priority, bool namesRecipient,
                      int64_t missingError, int64_t& errorType, Work work) {
  // The checks run inside the block as well, so errorType is written on the queue and read by the
  // caller after the wait. A caller already on that queue gets the block run in place, so these
  // synchronous forms can be used from work of the same priority.
  controller.performBlockWaitUntilDonePriority([&] {
    // Tested before the helpers are fetched, so a request that names no recipient gets the
    // credentials error even when the helpers are missing too.
    if (!namesRecipient) {
      errorType = HVXEncryptionErrorTypeInvalidCredentials;
      return;
    }
    std::shared_ptr<::HVXEncryptionHelpers> helpers = ::HVXEncryptionHelpers::sharedInstance();
    if (!helpers) {
      errorType = missingError;
      return;
    }
    work(*helpers);
  }, true, priority);
}

}  // namespace

std::optional<hvx::Data> HVXEncryptionController::encryptMessageDataToTokenTypeDeviceIDPriorityError(
    const hvx::Data& data, const std::optional<hvx::Data>& token, int64_t* type,
    const std::optional<std::string>& deviceID, int64_t priority, int64_t* error) {
  // Shares the full form with the OTR token absent, so only the token and the device ID can name
  // the recipient.
  return encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(data, token, std::nullopt, deviceID, type,
                                                                    priority, error);
}

std::optional<hvx::Data> HVXEncryptionController::encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(
    const hvx::Data& data, const std::optional<hvx::Data>& token, const std::optional<std::string>& otrToken,
    const std::optional<std::string>& deviceID, int64_t* type, int64_t priority, int64_t* error) {
  int64_t encryptionType = type ? *type : HVXEncryptionTypePublicPrivate;
  QLLogDebug(kSyncLog, "Request to encrypt message data from token: %@  type: %@", requesterForLog(token, otrToken),
        HVXEncryptionTypeStringFromEncryptionType(encryptionType));
  if (error) *error = HVXEncryptionErrorTypeNone;
  if (encryptionType == HVXEncryptionTypeNone) return data;
  std::optional<hvx::Data> result;
  int64_t errorType = HVXEncryptionErrorTypeNone;
  const bool namesRecipient = present(token) || present(otrToken) || present(deviceID);
  runSynchronously(*this, priority, namesRecipient, HVXEncryptionErrorTypePublicPrivateEncryptionFailed, errorType,
                   [&](::HVXEncryptionHelpers& helpers) {
    const bool otr = encryptionType == HVXEncryptionTypeOTR;
    result = helpers.encryptMessageForURIFromURIForServiceForTokenOtrTokenDeviceIDEncryptionTypePriorityError(
        data, std::nullopt, std::nullopt, std::nullopt, otr ? std::nullopt : token, otr ? otrToken : std::nullopt,
        deviceID, &encryptionType, priority, &errorType);
    if (result) {
      QLLogDebug(kSyncLog, "Encryption succeeded! (Type: %@   Result size: %d  for token: %@)",
            HVXEncryptionTypeStringFromEncryptionType(encryptionType), result->size(), token);
    } else {
      QLLog(kSyncLog, "Encryption failed! (Type: %@   Result size: %d for token: %@)",
            HVXEncryptionTypeStringFromEncryptionType(encryptionType), sizeOrZero(result), token);
    }
  });
  if (type) *type = encryptionType;
  if (error) *error = errorType;
  return result;
}

std::optional<hvx::Data> HVXEncryptionController::decryptMessageDataFromTokenTypeDeviceIDPriorityError(
    const hvx::Data& data, const std::optional<hvx::Data>& token, int64_t type,
    const std::optional<std::string>& deviceID, int64_t priority, int64_t* error) {
  // As with encryption, the short form supplies no OTR token and leaves all checks to the full
  // form.
  return decryptMessageDataFromTokenOtrTokenDeviceIDTypePriorityError(data, token, std::nullopt, deviceID, type,
                                                                      priority, error);
}

std::optional<hvx::Data> HVXEncryptionController::decryptMessageDataFromTokenOtrTokenDeviceIDTypePriorityError(
    const hvx::Data& data, const std::optional<hvx::Data>& token, const std::optional<std::string>& otrToken,
    const std::optional<std::string>& deviceID, int64_t type, int64_t priority, int64_t* error) {
  QLLogDebug(kSyncLog, "Request to decrypt message data from token: %@  type: %@", requesterForLog(token, otrToken),
        HVXEncryptionTypeStringFromEncryptionType(type));
  if (error) *error = HVXEncryptionErrorTypeNone;
  if (type == HVXEncryptionTypeNone) return data;
  std::optional<hvx::Data> result;
  int64_t errorType = HVXEncryptionErrorTypeNone;
  const bool namesRecipient = present(token) || present(otrToken) || present(deviceID);
  runSynchronously(*this, priority, namesRecipient, HVXEncryptionErrorTypePublicPrivateDecryptionFailed, errorType,
                   [&](::HVXEncryptionHelpers& helpers) {
    const bool otr = type == HVXEncryptionTypeOTR;
    result = helpers.decryptMessageForURIFromURIForServiceFromTokenOtrTokenDeviceIDEncryptionTypePriorityError(
        data, std::nullopt, std::nullopt, std::nullopt, otr ? std::nullopt : token, otr ? otrToken : std::nullopt,
        deviceID, type, priority, &errorType);
    const std::string typeText = HVXEncryptionTypeStringFromEncryptionType(type);
    if (otr) {
      if (result) {
        QLLogDebug(kSyncLog, "Decryption succeeded! (Type: %@   Result size: %d  otr token: %@)", typeText,
              result->size(), otrToken);
      }
    } else if (result) {
      QLLogDebug(kSyncLog, "Decryption succeeded! (Type: %@   Result size: %d  from token: %@)", typeText,
            result->size(), token);
    } else {
      QLLog(kSyncLog, "Decryption failed! (Type: %@   Result size: %d from token: %@)", typeText,
            sizeOrZero(result), token);
    }
  });
  if (error) *error = errorType;
  return result;
}

}  // namespace hvx::encryption
