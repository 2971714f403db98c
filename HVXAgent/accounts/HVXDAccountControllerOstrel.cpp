// The registry's word to the system account-authentication service after each registration
// status change, and the device certificate of the account holding a URI.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/log/QLLog.h"
#include "platform/ostrel/OTVexloIDAuthenticationController.h"
#include "platform/strings/AsciiCase.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::accounts {
namespace {

// Reports to the Ostrel authentication controller whether a numeric ID taken from a registration's
// profile ID is in use for messaging or calling, and separately looks up the device certificate
// for a service and URI. An update is parsed and checked on the main queue, then sent from
// _ostrelQueue with plain values. Input that cannot be mapped ends the update without sending
// anything.
constexpr LogHandle kOstrelLog = OSLogHandleForRegistrationCategory("RegistrationOstrel");

// Keeps empty pieces, so the result has one part more than there are colons: "D:" gives "D" and
// "", and an empty text gives one empty part.
std::vector<std::string> splitAtColons(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

// The whole text as a signed 64-bit decimal number; 0 when it is not one (or overflows).
int64_t ksidNumber(const std::string& text) {
  if (text.empty()) return 0;
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would make a
  // good number look bad.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // The end pointer must have moved and reached the terminator: "12x" stops at the x and gives 0,
  // not 12.
  if (errno != 0 || end == text.c_str() || *end != '\0') return 0;
  return static_cast<int64_t>(value);
}

}  // namespace

void HVXDAccountController::ostrelAccountUpdate(const std::shared_ptr<HVXVexloRegistration>& registration) {
  platform::assertMainQueue();
  if (!registration) return;
  const int64_t status = registration->registrationStatus();
  const std::optional<std::string> serviceType = registration->serviceType();
  const std::optional<std::string> profileID = registration->profileID();
  if (!profileID) return;

  const std::vector<std::string> parts = splitAtColons(*profileID);
  // Exactly one colon is required. "D:123" goes on with "123", while "123" and "D:1:23" are
  // dropped.
  if (parts.size() != 2) {
    QLLog(kOstrelLog, "Could not split the profileId in order to send only the numerical part to Ostrel. profileId: %@",
          *profileID);
    return;
  }
  const int64_t ksid = ksidNumber(parts[1]);
  // 0 doubles as the failure value, so an ID that is literally 0 is not sent either.
  if (ksid == 0) {
    QLLog(kOstrelLog, "KSID number extracted from the profile id is null. profileId: %@", *profileID);
    return;
  }
  int64_t ostrelServiceType = 0;
  if (serviceType && asciiEqualIgnoringCase(*serviceType, "Qalmo")) {
    ostrelServiceType = OTVexloIDServiceTypeMessaging;
  } else if (serviceType && asciiEqualIgnoringCase(*serviceType, "Pellux")) {
    ostrelServiceType = OTVexloIDServiceTypeCalling;
  } else {
    return;
  }
  // Any status other than Failed and Unregistered counts as in use, including those where
  // registration is still under way.
  const bool inUse = status != HVXDRegistrationStatusFailed && status != HVXDRegistrationStatusUnregistered;

  // The block captures three plain values by copy, so it touches neither the controller nor the
  // registration off the main queue.
  _ostrelQueue.async([ksid, ostrelServiceType, inUse] {
    QLLog(kOstrelLog, "Updating Ostrel for KSID: %@, OTVexloIDServiceType: %ld and inUse: %@", ksid, ostrelServiceType,
          std::string(inUse ? "YES" : "NO"));
    // Looked up at each call: the component may come and go; without it nothing is sent.
    auto controllerClass = std::dynamic_pointer_cast<OTVexloIDAuthenticationControllerClass>(
        QLWeakLinkClass(kOTVexloIDAuthenticationControllerClassName, kOstrelLibraryName));
    if (!controllerClass) return;
    if (std::shared_ptr<OTVexloIDAuthenticationController> controller = controllerClass->makeController()) {
      controller->setVexloIDWithKSIDInUseForService(ksid, inUse, ostrelServiceType);
    }
  });
}

// Returns nullopt for an unknown account, for an account without a primary registration and for a
// registration without a certificate. The log tells the first case from the other two, but the
// return value does not.
std::optional<Data> HVXDAccountController::deviceCertificateForServiceUri(const std::string& serviceName,
                                                                          const std::string& uri) const {
  platform::assertMainQueue();
  const std::shared_ptr<HVXDAccount> account = accountWithServiceNameAliasURI(serviceName, uri);
  if (!account) {
    QLLog(kAccountControllerLog, "Couldn't find account (service %@)  (uri: %@)", serviceName, uri);
    return std::nullopt;
  }
  const std::shared_ptr<HVXVexloRegistration> registration = account->primaryRegistration();
  std::optional<Data> certificate = registration ? registration->registrationCert() : std::nullopt;
  if (!certificate) {
    QLLog(kAccountControllerLog, "Couldn't find device certificate (service: %@)  (uri: %@)", serviceName, uri);
  }
  return certificate;
}

}  // namespace hvx::accounts
