/*
 * Creates registration records, converts their number fields, compares records and renders them as
 * a log line. There are two kinds of equality: isEqual compares contents field by field, and
 * _keychain_isEqual widens it to records that stand for the same identity. Saving and removing
 * pass the record itself to the keychain store, which needs the record to be owned by a
 * shared_ptr, as init() arranges. The log line also asks the store for a certificate, so building
 * it is more than a read of the fields.
 */
#include "HVXAgent/registration/api/HVXVexloRegistration.h"

#include <cmath>
#include <limits>

#include "HVXAgent/registration/api/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/api/RegistrationGUID.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/log/LogFormatter.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/TruncatedLoggingString.h"

HVXVexloRegistration::HVXVexloRegistration(PrivateTag) : guid_(hvx::registration::makeRecordGUID()) {}

std::shared_ptr<HVXVexloRegistration> HVXVexloRegistration::init() {
  // make_shared needs a public constructor; the private tag type marks it as meant for this
  // function.
  return std::make_shared<HVXVexloRegistration>(PrivateTag{});
}

// Tries boolean, integer and double in turn. For example, true gives 1, 2.9 gives 2 and -2.9 gives
// -2.
std::optional<int64_t> HVXVexloRegistration::integerValueOfNumber(const hvx::Value& number) {
  if (std::optional<bool> flag = number.boolValue()) return *flag ? 1 : 0;
  if (std::optional<int64_t> integer = number.int64Value()) return integer;
  if (std::optional<double> real = number.doubleValue()) {
    // Cut toward zero, as a number's integer value is; only values int64 can hold convert.
    double cut = std::trunc(*real);
    // The bounds differ on purpose: -2^63 fits in int64, but 2^63 is one above its maximum.
    // Casting a value outside the range, or a NaN or infinity, would be undefined behaviour.
    if (!std::isfinite(cut) || cut < -9223372036854775808.0 || cut >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(cut);
  }
  return std::nullopt;
}

bool HVXVexloRegistration::saveToKeychain() {
  auto store = HVXVexloRegistrationKeychainManager::sharedInstance();
  // False means either that there is no store or that the store answered NO; callers cannot tell
  // which.
  return store && store->addRegistration(shared_from_this());
}

bool HVXVexloRegistration::removeFromKeychain() {
  auto store = HVXVexloRegistrationKeychainManager::sharedInstance();
  return store && store->removeRegistration(shared_from_this());
}

bool HVXVexloRegistration::isEqual(const std::shared_ptr<HVXVexloRegistration>& other) const {
  return other && isEqual(*other);
}

bool HVXVexloRegistration::isEqual(const HVXVexloRegistration& other) const {
  if (this == &other) return true;
  // optional's equality is the rule for the other fields: unset on both sides matches, unset
  // on one side does not.
  auto cdma = [](const std::optional<hvx::Value>& flag) {
    return flag ? integerValueOfNumber(*flag).value_or(0) : 0;
  };
  return registrationType_ == other.registrationType_ && serviceType_ == other.serviceType_ &&
         environment_ == other.environment_ && deviceName_ == other.deviceName_ && mainID_ == other.mainID_ &&
         pushToken_ == other.pushToken_ && uris_ == other.uris_ && candidateEmails_ == other.candidateEmails_ &&
         confirmedEmails() == other.confirmedEmails() && cdma(isCDMA_) == cdma(other.isCDMA_) &&
         registrationCert_ == other.registrationCert_;
}

// The phone-number text is a constant that leaves the number out, so a changed number does not
// change the record's identity in the store.
std::optional<std::string> HVXVexloRegistration::_keychain_comparisonValue() const {
  if (registrationType_ == 0) return std::string("phone-number-registration");
  if (registrationType_ == 1) return mainID_;
  return std::nullopt;
}

// Two phone-number records of one service type match even with different main IDs: isEqual fails,
// but both comparison values are the same constant. Account records need equal main IDs to match
// this way.
bool HVXVexloRegistration::_keychain_isEqual(const HVXVexloRegistration& other) const {
  // Full equality comes first, so records without a comparison value, such as an account with no
  // main ID, can still match.
  if (isEqual(other)) return true;
  if (serviceType_ != other.serviceType_ || registrationType_ != other.registrationType_) return false;
  std::optional<std::string> mine = _keychain_comparisonValue();
  std::optional<std::string> theirs = other._keychain_comparisonValue();
  // Both values must be present; comparing the optionals directly would make two unset ones equal.
  return mine && theirs && *mine == *theirs;
}

std::string HVXVexloRegistration::description() const {
  auto truncated = [](const std::optional<std::string>& text) -> std::string {
    return text ? QLTruncatedLoggingStringForString(*text) : "(null)";
  };
  std::string pushToken = pushToken_ ? hvx::truncatedLoggingStringForBytes(*pushToken_) : "(null)";
  std::string uris = uris_ ? QLLoggingStringForArray(*uris_) : "(null)";
  std::string candidates = candidateEmails_ ? QLLoggingStringForArray(*candidateEmails_) : "(null)";
  std::string heartbeat = nextRegistrationDate_ ? hvx::Value(*nextRegistrationDate_).description() : "(null)";
  std::optional<std::string> serviceName;
  if (serviceType_) serviceName = StringForHVXRegistrationServiceType(*serviceType_);
  // The authentication certificate lives in the store; its address is that of the copy read.
  std::optional<hvx::Data> authCert;
  // The store is asked only when there is a user ID; without an ID, a store or a certificate the
  // address printed is null.
  if (hvxUserID_ && !hvxUserID_->empty()) {
    if (auto store = HVXVexloRegistrationKeychainManager::sharedInstance()) authCert = store->authenticationCertForID(hvxUserID_);
  }
  // The addresses are only printed, never followed; this one belongs to the local copy, which is
  // gone once the function returns.
  const void* authCertAddress = authCert ? static_cast<const void*>(authCert->data()) : nullptr;
  const void* regCertAddress = registrationCert_ ? static_cast<const void*>(registrationCert_->data()) : nullptr;
  bool cdma = isCDMA_ && integerValueOfNumber(*isCDMA_).value_or(0) != 0;
  // The arguments must keep the order of the placeholders. Main ID, phone number and VexloID read
  // the same field and so show the same text, and a type other than account prints as "Phone
  // Number".
  return hvx::formatLog(
      "Registration info (%p): [Registered: %@] [Type: %@] [Device Name: %@] [Service Type: %@] [Env: %@] "
      "[Main ID: %@] [Phone Number: %@] [VexloID: %@] [UserID: %@] [C2K: %@] [Push Token: %@] [Region ID: %@] "
      "[Base Number: %@] [URIs: %@] [Candidates: %@] [Auth Cert: %p] [Reg Cert: %p] [Profile ID: %@] "
      "[Auth User ID: %@] [Heartbeat Date: %@]",
      static_cast<const void*>(this), registrationStatus_ == HVXDRegistrationStatusRegistered ? "YES" : "NO",
      registrationType_ == kHVXRegistrationTypeAccount ? "VexloID" : "Phone Number", deviceName_, serviceName, environment_, truncated(mainID_),
      truncated(phoneNumber()), truncated(email()), truncated(userID()), cdma ? "YES" : "NO", pushToken, regionID_,
      truncated(regionBasePhoneNumber_), uris, candidates, authCertAddress, regCertAddress, truncated(profileID_),
      truncated(hvxUserID_), heartbeat);
}
