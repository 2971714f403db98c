// The scheme operations: which step an encryption type runs and what its failure reports.
#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"

#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/encryption/schemes/SchemeSupport.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/HVXEncryptionType.h"

namespace hvx::encryption {

// Without a controller there is nothing to ask, and the check is skipped silently.
void checkEncryptionThreadPriority(int64_t priority) {
  if (std::shared_ptr<::HVXEncryptionController> controller = ::HVXEncryptionController::sharedInstance()) {
    controller->checkThreadPriority(priority);
  }
}

// The constructor is private, which std::make_shared cannot reach, hence the plain new.
std::shared_ptr<HVXEncryptionHelpers> HVXEncryptionHelpers::create() {
  return std::shared_ptr<HVXEncryptionHelpers>(new HVXEncryptionHelpers());
}

std::optional<hvx::Data>
HVXEncryptionHelpers::encryptMessageForURIFromURIForServiceForTokenOtrTokenDeviceIDEncryptionTypePriorityError(
    const hvx::Data& message, const URI& uri, const URI& fromURI, const URI& service, const Token& token,
    const std::optional<std::string>& otrToken, const std::optional<std::string>& deviceID, int64_t* encryptionType,
    int64_t priority, int64_t* error) {
  if (!encryptionType) return std::nullopt;
  if (message.empty()) {
    QLLog(kEncryptionLog, "Empty data, not encrypting");
    *encryptionType = HVXEncryptionTypeNone;
    return std::nullopt;
  }
  const bool errorStillClear = error && *error == HVXEncryptionErrorTypeNone;
  if (*encryptionType == HVXEncryptionTypeOTR) {
    std::optional<hvx::Data> result = otrEncrypt(message, otrToken, priority);
    if (result) {
      QLLog(kEncryptionLog, "OTR Encryption success!");
    } else if (errorStillClear) {
      *error = HVXEncryptionErrorTypeOTREncryptionFailed;
      QLLog(kEncryptionLog, "OTR Encryption failed :(");
      noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataTypeEncryptRemotePriority(
          token, uri, fromURI, service, message, HVXEncryptionTypeOTR, true, false, priority);
    }
    *encryptionType = HVXEncryptionTypeOTR;
    return result;
  }
  if (*encryptionType == HVXEncryptionTypePublicPrivate) {
    bool invalidItem = false;
    std::optional<hvx::Data> result =
        publicPrivateEncrypt(message, uri, fromURI, service, token, deviceID, priority, &invalidItem);
    if (result) {
      QLLogDebug(kEncryptionLog, "Public/Private Encryption success!");
    } else if (errorStillClear) {
      *error = invalidItem ? HVXEncryptionErrorTypeInvalidCredentials
                           : HVXEncryptionErrorTypePublicPrivateEncryptionFailed;
      QLLog(kEncryptionLog, "Public/Private Encryption failed :(");
      noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataTypeEncryptRemotePriority(
          token, uri, fromURI, service, message, HVXEncryptionTypePublicPrivate, true, false, priority);
    }
    *encryptionType = HVXEncryptionTypePublicPrivate;
    return result;
  }
  return std::nullopt;
}

std::optional<hvx::Data>
HVXEncryptionHelpers::decryptMessageForURIFromURIForServiceFromTokenOtrTokenDeviceIDEncryptionTypePriorityError(
    const hvx::Data& message, const URI& uri, const URI& fromURI, const URI& service, const Token& token,
    const std::optional<std::string>& otrToken, const std::optional<std::string>& deviceID, int64_t encryptionType,
    int64_t priority, int64_t* error) {
  if (message.empty()) {
    QLLog(kEncryptionLog, "Decryption ignored, nil data given? :(");
    if (error) *error = HVXEncryptionErrorTypeEmptyPayload;
    return std::nullopt;
  }
  switch (encryptionType) {
    case HVXEncryptionTypeOTR: {
      std::optional<hvx::Data> result = otrDecrypt(message, otrToken, priority);
      if (result) {
        QLLog(kEncryptionLog, "OTR Decryption success!");
      } else {
        noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataTypeEncryptRemotePriority(
            token, uri, fromURI, service, message, HVXEncryptionTypeOTR, false, false, priority);
        if (error) *error = HVXEncryptionErrorTypeOTRDecryptionFailed;
      }
      return result;
    }
    case HVXEncryptionTypePublicPrivate: {
      std::optional<hvx::Data> result = publicPrivateDecrypt(message, uri, fromURI, service, token, deviceID, priority);
      if (result) {
        QLLogDebug(kEncryptionLog, "Public/Private decryption success!");
      } else {
        QLLog(kEncryptionLog, "Public/Private decryption failed :(");
        noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataTypeEncryptRemotePriority(
            token, uri, fromURI, service, message, HVXEncryptionTypePublicPrivate, false, false, priority);
        if (error) *error = HVXEncryptionErrorTypePublicPrivateDecryptionFailed;
      }
      return result;
    }
    case HVXEncryptionTypeNone:
      QLLog(kEncryptionLog, "Encryption specified, returning data");
      return message;
    default:
      return std::nullopt;
  }
}

}  // namespace hvx::encryption
