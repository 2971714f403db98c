#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "platform/log/SensitiveString.h"
#include "platform/value/Data.h"
#include "platform/value/Date.h"
#include "platform/value/Value.h"

// The registration record: everything the daemon knows about one identity (a phone number,
// type 0, or an account login, type 1) registered or to be registered for one registration
// service type. Records are shared objects: every holder of a std::shared_ptr sees the same
// record, and "copying" one gives that same pointer.
//
// The record has no lock: callers use it on the daemon's main queue. The calls that reach the
// registration keychain store (persistence, certificate, phone-number signature) are serialised
// by the store's lock; the token calls of account records block on the password manager.
//
// Number fields ("invitation-version", "cdma", ...) hold the property-list number as stored:
// an integer, a double or a boolean.
class HVXVexloRegistration : public std::enable_shared_from_this<HVXVexloRegistration> {
 public:
  using StringList = std::vector<std::string>;

  // A new empty record: status 0, type 0, a fresh guid. Never null. Any thread.
  static std::shared_ptr<HVXVexloRegistration> init();

  // The record read from its dictionary form, running the legacy migrations into the keychain
  // store; null for a null or empty dictionary, a missing required key, or any present key
  // (the legacy "bindings" and "cert" included) whose value is of the wrong kind. A refused
  // dictionary changes nothing in the store. Main queue (or under the store's lock).
  static std::shared_ptr<HVXVexloRegistration> initWithDictionary(const hvx::Value* dictionary);
  static std::shared_ptr<HVXVexloRegistration> initWithDictionary(const hvx::Value& dictionary) {
    return initWithDictionary(&dictionary);
  }

  // The dictionary form; none (with a log line naming the key) when a required item is missing.
  // A record without device name takes the device's current name afterwards, so the next
  // dictionary carries it. Main queue.
  std::optional<hvx::ValueDictionary> dictionaryRepresentation();

  // Adds or replaces / removes this record in the keychain store: the store's answer, NO when
  // the store is not available. Main queue.
  bool saveToKeychain();
  bool removeFromKeychain();

  // ---- Credentials kept outside the record ----

  // Account records: the password manager's token for (profile ID, lower-cased main ID, service
  // type), blocking until it answers; repairs an empty ksHandle or profileID from its answer.
  // Phone-number records: the store's phone-number signature. None when there is none or the
  // answer failed. Main queue.
  std::optional<hvx::SensitiveString> authenticationToken();
  // Stores the token (none clears it) where authenticationToken reads it; a failed update is
  // only logged. Main queue.
  void setAuthenticationToken(const std::optional<hvx::SensitiveString>& token);

  // The store's certificate for hvxUserID; none without a user ID or certificate. Main queue.
  std::optional<hvx::Data> authenticationCert();
  // Stores (none removes) the certificate for hvxUserID; nothing without a user ID. Main queue.
  void setAuthenticationCert(const std::optional<hvx::Data>& cert);

  // ---- Handles ----

  // Adds the handle (phone numbers canonicalised, then lower-cased) unless already present.
  void addCandidateEmail(const std::optional<std::string>& email);
  // Removes every entry equal to the normalised handle; an emptied list becomes none.
  void removeCandidateEmail(const std::optional<std::string>& email);
  // Removes every occurrence of `uri` from uris: true when there was one.
  bool removeBinding(const std::string& uri);

  // The plain IDs of uris; none when uris is none.
  std::optional<StringList> confirmedEmails() const;
  // The URIs to register (no defined order); none when there are none. Main queue.
  std::optional<StringList> emailsToRegister() const;
  bool hasSentinel() const;
  bool canRegister() const;
  bool canSendRegistration() const;
  // The main ID normalised for the record's kind; none when the main ID is not of that kind.
  std::optional<std::string> userID() const;

  // ---- Comparison and text ----

  // Same object, or equal in the compared fields (type, service type, environment, device name,
  // main ID, push token, uris, candidates, confirmed handles, the integer value of isCDMA with
  // none as 0, registration certificate); guid, status, dates, versions and region fields take
  // no part.
  bool isEqual(const std::shared_ptr<HVXVexloRegistration>& other) const;
  bool isEqual(const HVXVexloRegistration& other) const;

  // One line for logs; identifiers, tokens and handles appear only truncated.
  std::string description() const;

  // ---- Identity in the keychain store ----

  // "phone-number-registration" for a phone-number record, the main ID for an account record,
  // none (never equal) for any other type.
  std::optional<std::string> _keychain_comparisonValue() const;
  // Equal under isEqual, or the same service type, the same registration type and equal
  // comparison values.
  bool _keychain_isEqual(const HVXVexloRegistration& other) const;

  // ---- Fields ----

  const std::string& guid() const { return guid_; }
  // Tests: a record as an old or damaged store could give it (an empty GUID included).
  void setGuidForTesting(std::string guid) { guid_ = std::move(guid); }

  int64_t registrationType() const { return registrationType_; }
  void setRegistrationType(int64_t value) { registrationType_ = value; }
  int64_t registrationStatus() const { return registrationStatus_; }
  void setRegistrationStatus(int64_t value) {
    if (registrationStatus_ != value) registrationStatus_ = value;
  }
  const std::optional<std::string>& serviceType() const { return serviceType_; }
  void setServiceType(std::optional<std::string> value) { serviceType_ = std::move(value); }
  const std::optional<std::string>& serviceIdentifier() const { return serviceIdentifier_; }
  void setServiceIdentifier(std::optional<std::string> value) { serviceIdentifier_ = std::move(value); }

  const std::optional<std::string>& mainID() const { return mainID_; }
  void setMainID(std::optional<std::string> value) { mainID_ = std::move(value); }
  const std::optional<std::string>& phoneNumber() const { return mainID_; }
  void setPhoneNumber(std::optional<std::string> value) { mainID_ = std::move(value); }
  const std::optional<std::string>& email() const { return mainID_; }
  void setEmail(std::optional<std::string> value) { mainID_ = std::move(value); }

  const std::optional<std::string>& profileID() const { return profileID_; }
  void setProfileID(std::optional<std::string> value) { profileID_ = std::move(value); }
  const std::optional<std::string>& ksHandle() const { return ksHandle_; }
  void setKSHandle(std::optional<std::string> value) { ksHandle_ = std::move(value); }
  const std::optional<std::string>& hvxUserID() const { return hvxUserID_; }
  void setHvxUserID(std::optional<std::string> value) { hvxUserID_ = std::move(value); }

  const std::optional<StringList>& uris() const { return uris_; }
  void setUris(std::optional<StringList> value) { uris_ = std::move(value); }
  const std::optional<StringList>& candidateEmails() const { return candidateEmails_; }
  const std::optional<StringList>& vettedEmails() const { return vettedEmails_; }
  void setVettedEmails(std::optional<StringList> value) { vettedEmails_ = std::move(value); }

  const std::optional<hvx::Data>& pushToken() const { return pushToken_; }
  void setPushToken(std::optional<hvx::Data> value) { pushToken_ = std::move(value); }
  const std::optional<hvx::Data>& registrationCert() const { return registrationCert_; }
  void setRegistrationCert(std::optional<hvx::Data> value) { registrationCert_ = std::move(value); }
  const std::optional<hvx::Date>& registrationDate() const { return registrationDate_; }
  void setRegistrationDate(std::optional<hvx::Date> value) { registrationDate_ = value; }
  const std::optional<hvx::Date>& nextRegistrationDate() const { return nextRegistrationDate_; }
  void setNextRegistrationDate(std::optional<hvx::Date> value) { nextRegistrationDate_ = value; }

  const std::optional<hvx::Value>& applicationVersion() const { return applicationVersion_; }
  void setApplicationVersion(std::optional<hvx::Value> value) { applicationVersion_ = std::move(value); }
  const std::optional<hvx::Value>& HVXVersion() const { return hvxVersion_; }
  void setHVXVersion(std::optional<hvx::Value> value) { hvxVersion_ = std::move(value); }
  const std::optional<hvx::Value>& identityVersion() const { return identityVersion_; }
  void setIdentityVersion(std::optional<hvx::Value> value) { identityVersion_ = std::move(value); }
  const std::optional<std::string>& environment() const { return environment_; }
  void setEnvironment(std::optional<std::string> value) { environment_ = std::move(value); }
  const std::optional<std::string>& keyPairSignature() const { return keyPairSignature_; }
  void setKeyPairSignature(std::optional<std::string> value) { keyPairSignature_ = std::move(value); }
  const std::optional<hvx::Value>& isCDMA() const { return isCDMA_; }
  void setIsCDMA(std::optional<hvx::Value> value) { isCDMA_ = std::move(value); }
  const std::optional<std::string>& deviceName() const { return deviceName_; }
  void setDeviceName(std::optional<std::string> value) { deviceName_ = std::move(value); }

  const std::optional<std::string>& regionID() const { return regionID_; }
  void setRegionID(std::optional<std::string> value) { regionID_ = std::move(value); }
  const std::optional<std::string>& regionBasePhoneNumber() const { return regionBasePhoneNumber_; }
  void setRegionBasePhoneNumber(std::optional<std::string> value) { regionBasePhoneNumber_ = std::move(value); }
  const std::optional<hvx::ValueDictionary>& regionServerContext() const { return regionServerContext_; }
  void setRegionServerContext(std::optional<hvx::ValueDictionary> value) { regionServerContext_ = std::move(value); }

  const std::optional<hvx::Value::Array>& dependantRegistrations() const { return dependantRegistrations_; }
  void setDependantRegistrations(std::optional<hvx::Value::Array> value) { dependantRegistrations_ = std::move(value); }
  const std::optional<hvx::Date>& dependantRegistrationsTTL() const { return dependantRegistrationsTTL_; }
  void setDependantRegistrationsTTL(std::optional<hvx::Date> value) { dependantRegistrationsTTL_ = value; }
  const std::optional<hvx::Value>& dependantRegistrationResponseCode() const { return dependantRegistrationResponseCode_; }
  void setDependantRegistrationResponseCode(std::optional<hvx::Value> value) {
    dependantRegistrationResponseCode_ = std::move(value);
  }
  const std::optional<hvx::Value>& dependantRegistrationAuthRetries() const { return dependantRegistrationAuthRetries_; }
  void setDependantRegistrationAuthRetries(std::optional<hvx::Value> value) {
    dependantRegistrationAuthRetries_ = std::move(value);
  }

  const std::optional<hvx::ValueDictionary>& userInfo() const { return userInfo_; }
  void setUserInfo(std::optional<hvx::ValueDictionary> value) { userInfo_ = std::move(value); }
  const std::optional<hvx::ValueDictionary>& migrationContext() const { return migrationContext_; }
  void setMigrationContext(std::optional<hvx::ValueDictionary> value) { migrationContext_ = std::move(value); }

  bool needsMigration() const { return needsMigration_; }
  void setNeedsMigration(bool value) { needsMigration_ = value; }
  int32_t retries() const { return retries_; }
  void setRetries(int32_t value) { retries_ = value; }
  bool runningSimpleAuthentication() const { return runningSimpleAuthentication_; }
  void setRunningSimpleAuthentication(bool value) { runningSimpleAuthentication_ = value; }
  bool isDisabled() const { return isDisabled_; }
  void setIsDisabled(bool value) { isDisabled_ = value; }
  bool shouldRegisterUsingKSHandle() const { return shouldRegisterUsingKSHandle_; }
  void setShouldRegisterUsingKSHandle(bool value) { shouldRegisterUsingKSHandle_ = value; }
  bool shouldAutoRegisterAllHandles() const { return shouldAutoRegisterAllHandles_; }
  void setShouldAutoRegisterAllHandles(bool value) { shouldAutoRegisterAllHandles_ = value; }
  const std::optional<StringList>& adHocServiceNames() const { return adHocServiceNames_; }
  void setAdHocServiceNames(std::optional<StringList> value) { adHocServiceNames_ = std::move(value); }

  // The integer value of a property-list number (a boolean is 0 or 1, a double is cut toward
  // zero); none for another kind or a double outside the int64 range.
  static std::optional<int64_t> integerValueOfNumber(const hvx::Value& number);

  HVXVexloRegistration(const HVXVexloRegistration&) = delete;
  HVXVexloRegistration& operator=(const HVXVexloRegistration&) = delete;

 private:
  struct PrivateTag {};

 public:
  explicit HVXVexloRegistration(PrivateTag);

 private:
  // Reads every key of the dictionary form into the fields; false at the first missing
  // required key or wrong kind. The legacy secrets come back through the out values.
  bool readFields(const hvx::Value& dictionary, std::optional<hvx::Data>* legacyAuthCert,
                  std::optional<std::string>* legacyAuthToken);
  void migrateSMSAuthToken(const std::optional<std::string>& legacyAuthToken);
  void migrateAuthenticationCert(const std::optional<hvx::Data>& legacyAuthCert);
  bool canRegisterWithAccountRule(bool sendingNow) const;

  std::string guid_;
  int64_t registrationType_ = 0;
  int64_t registrationStatus_ = 0;
  std::optional<std::string> serviceType_;
  std::optional<std::string> serviceIdentifier_;
  std::optional<std::string> mainID_;
  std::optional<std::string> profileID_;
  std::optional<std::string> ksHandle_;
  std::optional<std::string> hvxUserID_;
  std::optional<StringList> uris_;
  std::optional<StringList> candidateEmails_;
  std::optional<StringList> vettedEmails_;
  std::optional<hvx::Data> pushToken_;
  std::optional<hvx::Data> registrationCert_;
  std::optional<hvx::Date> registrationDate_;
  std::optional<hvx::Date> nextRegistrationDate_;
  std::optional<hvx::Value> applicationVersion_;
  std::optional<hvx::Value> hvxVersion_;
  std::optional<hvx::Value> identityVersion_;
  std::optional<std::string> environment_;
  std::optional<std::string> keyPairSignature_;
  std::optional<hvx::Value> isCDMA_;
  std::optional<std::string> deviceName_;
  std::optional<std::string> regionID_;
  std::optional<std::string> regionBasePhoneNumber_;
  std::optional<hvx::ValueDictionary> regionServerContext_;
  std::optional<hvx::Value::Array> dependantRegistrations_;
  std::optional<hvx::Date> dependantRegistrationsTTL_;
  std::optional<hvx::Value> dependantRegistrationResponseCode_;
  std::optional<hvx::Value> dependantRegistrationAuthRetries_;
  std::optional<hvx::ValueDictionary> userInfo_;
  std::optional<hvx::ValueDictionary> migrationContext_;
  bool needsMigration_ = false;
  int32_t retries_ = 0;
  bool runningSimpleAuthentication_ = false;
  bool isDisabled_ = false;
  bool shouldRegisterUsingKSHandle_ = false;
  bool shouldAutoRegisterAllHandles_ = false;
  std::optional<StringList> adHocServiceNames_;
};
