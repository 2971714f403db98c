/*
 * Chooses the pair of identities that a public/private step works with, and finds the
 * data-protection class of a service. The service's class is resolved first, because the
 * paired-device branch needs it for both halves of the pair. The peer then comes from one source,
 * picked by the token and the device ID, with no fallback to another source when that one has
 * nothing. This device's own identity is picked afterwards by the same test, so the halves belong
 * together. Nothing is kept between calls, and a missing controller or store shows up as a null
 * identity.
 */
#include "HVXAgent/encryption/schemes/SchemeIdentities.h"

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/encryption/api/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/schemes/SchemeSupport.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "platform/crypto/CRNFullIdentity.h"
#include "platform/crypto/CRNPublicIdentity.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Queue.h"

namespace hvx::encryption {
namespace {

// A missing device ID is not the default paired device, so a call with neither token nor device ID
// does not reach the paired branch.
bool isDefaultPairedDevice(const std::optional<std::string>& deviceID) {
  return deviceID && *deviceID == HVXDeviceDefaultPairedDeviceUniqueID;
}

std::string identityKeyForLog(const std::optional<std::vector<uint8_t>>& key) {
  return key ? hvx::truncatedLoggingStringForBytes(*key) : std::string("<none>");
}

// The personal identity of one of the user's own devices, with the record of which key was
// used. Encrypting to a device whose key is missing asks for the dependent queries again.
std::shared_ptr<CRNPublicIdentity> personalIdentity(const std::shared_ptr<::HVXPublicKeyStorage>& store,
                                                    const std::string& deviceID, int64_t priority, bool encrypting) {
  // A missing store and a missing identity look the same from here on, so both lead to new queries
  // when encrypting.
  std::shared_ptr<CRNPublicIdentity> identity =
      store ? store->copyPersonalPublicIdentityForUniqueIDPriority(deviceID, priority) : nullptr;
  if (!identity && encrypting) {
    // The request is posted and not waited for. The current encryption still ends without a peer
    // identity; only a later attempt can profit from what the queries bring.
    platform::Queue::main().async([] {
      if (std::shared_ptr<::HVXDAccountController> accounts = ::HVXDAccountController::sharedInstance()) {
        accounts->issueDependentIDQueries();
      }
    });
  }
  if (encrypting) {
    // This second read serves only the log line. The identity returned was already settled above.
    std::optional<hvx::Data> key = store ? store->personalPublicKeyForUniqueID(deviceID) : std::nullopt;
    QLLog(kRegistrationLog, "Non-watch encryption - Encrypting - their public key %@", identityKeyForLog(key));
  } else {
    std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
    QLLog(kRegistrationLog, "Non-watch encryption - Decrypting - my public key %@",
          identityKeyForLog(keys ? keys->publicCryptoneDataToRegister() : std::nullopt));
  }
  return identity;
}

}  // namespace

// Zero covers every gap: no service controller, no service name, and a name that no service
// answers to.
uint32_t dataProtectionClassOfService(const std::optional<std::string>& service) {
  std::shared_ptr<::HVXDServiceController> services = ::HVXDServiceController::sharedInstance();
  if (!services || !service) return 0;
  ::HVXDServiceController::ServicePointer found = services->serviceWithPushTopic(*service);
  return found ? found->dataProtectionClass() : 0;
}

SchemeIdentities chooseSchemeIdentities(const std::optional<hvx::Data>& token, const std::optional<std::string>& uri,
                                        const std::optional<std::string>& fromURI,
                                        const std::optional<std::string>& service,
                                        const std::optional<std::string>& deviceID, int64_t priority,
                                        bool encrypting) {
  const uint32_t dataProtectionClass = dataProtectionClassOfService(service);
  std::shared_ptr<::HVXPublicKeyStorage> store = ::HVXPublicKeyStorage::sharedInstance();
  SchemeIdentities identities;
  // A token of zero bytes counts as no token, so with the default paired device's ID it leads to
  // the paired branch.
  const bool hasToken = token && !token->empty();
  if (hasToken) {
    // Once a token is present the device ID is not consulted, even without a store: the peer
    // simply stays null.
    if (store) {
      identities.peer = store->copyPublicIdentityForTokenForURIFromURIForServicePriority(*token, uri, fromURI,
                                                                                         service.value_or(""), priority);
    }
  } else if (isDefaultPairedDevice(deviceID)) {
    if (std::shared_ptr<::HVXOTRController> otr = ::HVXOTRController::sharedInstance()) {
      identities.peer = otr->copyPairedDevicePublicIdentityWithDataProtectionClass(dataProtectionClass);
    }
  } else if (deviceID && !deviceID->empty()) {
    identities.peer = personalIdentity(store, *deviceID, priority, encrypting);
  }

  std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
  if (keys) {
    // This repeats the test that selected the peer, and the two must change together. With no
    // token, the default paired device and a service of class 2, both halves are class 2
    // identities. With a token and the same device ID, the peer comes from the key store and this
    // side uses the registered identity.
    identities.own = !hasToken && isDefaultPairedDevice(deviceID)
                         ? keys->latestCopyCryptoneIdentityForDataProtectionClass(dataProtectionClass)
                         : keys->copyCryptoneIdentity();
  }
  return identities;
}

}  // namespace hvx::encryption
