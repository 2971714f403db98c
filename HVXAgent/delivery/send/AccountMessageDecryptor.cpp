#include "HVXAgent/delivery/send/AccountMessageDecryptor.h"

#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/encryption/api/HVXEncryptionErrorType.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/log/StructuredLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/strings/VZIDs.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kSendLog = OSLogHandleForHVXCategory("AccountSend");
constexpr hvx::LogHandle kRegistrationLog = OSLogHandleForRegistrationCategory("HVXDAccount");

}  // namespace

void AccountMessageDecryptor::decryptMessageData(::HVXDAccount& account, const hvx::Data& data,
                                                 const std::optional<std::string>& myURI, const std::string& fromURI,
                                                 const std::optional<hvx::Data>& token, int64_t encryptionType,
                                                 DecryptCompletion completion) {
  hvx::logDebug(kSendLog,
                  "decryptMessageData length: %lu   myURI %@   fromURI %@   token %@   encryptionType %ld   "
                  "completionBlock %p",
                  static_cast<uint64_t>(data.size()), QLTruncatedLoggingStringForString(myURI.value_or("(null)")), QLTruncatedLoggingStringForString(fromURI),
                  token ? std::string("present") : std::string("(null)"), encryptionType,
                  completion ? static_cast<const void*>(&completion) : nullptr);
  // An inactive registration is answered as a failed opening, so the incoming message is not
  // left waiting.
  if (!account.isRegistrationActive()) {
    hvx::logWarning(kRegistrationLog, "Registration is not active on account %@, ignoring...", account.uniqueID());
    if (completion) completion(token, encryptionType, false, std::nullopt, HVXEncryptionErrorTypeInvalidCredentials);
    return;
  }
  const std::string ownURI = myURI ? *myURI : hvx::_bestGuessURI(account.loginID().value_or(""));
  std::shared_ptr<HVXVexloRegistration> record = account.primaryRegistration();
  std::optional<hvx::Data> identity = record ? record->registrationCert() : std::nullopt;
  std::shared_ptr<HVXEncryptionController> encryption = HVXEncryptionController::sharedInstance();
  if (!encryption) {
    if (completion) completion(token, encryptionType, false, std::nullopt, HVXEncryptionErrorTypeInvalidCredentials);
    return;
  }
  std::shared_ptr<HVXDService> service = account.service();
  encryption->decryptMessageDataMyURIMyIdentityFromURITokenServiceTypePriorityCompletionBlock(
      data, ownURI, identity ? hvx::Value(*identity) : hvx::Value(), fromURI, token,
      service ? service->identifier() : std::string(), encryptionType, 200, std::move(completion));
}

}  // namespace hvx::delivery
