// The record's dictionary form: the strict reader with its legacy migrations, and the writer.
#include <string>
#include <string_view>

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/api/RegistrationDeviceSupport.h"
#include "HVXAgent/registration/api/RegistrationDictionaryKeys.h"
#include "HVXAgent/registration/api/RegistrationLogRedaction.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/foundation/HVXRunningInDaemon.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"

namespace keys = hvx::registration::keys;
using Kind = hvx::Value::Kind;

namespace {

// The kinds a key of the dictionary form may hold.
enum class Expected { data, date, number, string, dictionary, list, listOfStrings };

// Compares kinds without converting anything: a string "1" under a number key is refused, while an
// integer, a double or a bool all pass as numbers.
bool matches(const hvx::Value& value, Expected expected) {
  switch (expected) {
    case Expected::data:
      return value.kind() == Kind::Data;
    case Expected::date:
      return value.kind() == Kind::Date;
    case Expected::number:
      return value.kind() == Kind::Integer || value.kind() == Kind::Double || value.kind() == Kind::Bool;
    case Expected::string:
      return value.kind() == Kind::String;
    case Expected::dictionary:
      return value.kind() == Kind::Dictionary;
    case Expected::list:
      return value.kind() == Kind::Array;
    // One item that is not a string refuses the whole list. An empty list passes, since there is
    // no item to object to.
    case Expected::listOfStrings: {
      const hvx::Value::Array* items = value.arrayValue();
      if (!items) return false;
      for (const hvx::Value& item : *items) {
        if (item.kind() != Kind::String) return false;
      }
      return true;
    }
  }
  return false;
}

// Reads keys one at a time against their expected kinds; the first absent required key or
// wrong kind marks the read failed, and every later read gives nothing.
class StrictReader {
 public:
  // Keeps a reference to the dictionary, and read returns pointers into it, so the dictionary must
  // outlive the reader. Whether reads are logged is decided once here, from whether the code runs
  // in the daemon.
  explicit StrictReader(const hvx::ValueDictionary& dictionary)
      : dictionary_(dictionary), logReads_(HVXRunningInDaemon()) {}

  bool failed() const { return failed_; }

  // Returns null for three different reasons: an earlier failure, an absent key or a wrong kind.
  // An absent optional key leaves the reader usable, so callers must ask failed() to tell that
  // case from the others.
  const hvx::Value* read(std::string_view key, Expected expected, bool required) {
    if (failed_) return nullptr;
    const hvx::Value* value = dictionary_.find(key);
    if (!value) {
      if (required) {
        QLLog("Missing required key %@ in registration dictionary", key);
        failed_ = true;
      }
      return nullptr;
    }
    // This applies to optional keys too: they may be absent, but when present they must have the
    // right kind.
    if (!matches(*value, expected)) {
      QLLog("Registration dictionary value for %@ is of the wrong kind (%@)", key, hvx::Value::kindName(value->kind()));
      failed_ = true;
      return nullptr;
    }
    if (logReads_) {
      QLLog("  Read %@: %@  (Class: %@)", key, hvx::registration::redactedValueForKey(key, *value),
            hvx::Value::kindName(value->kind()));
    }
    return value;
  }

  // The typed readers below copy the value out. Dereferencing the accessor's result is allowed
  // because read has already checked the kind.
  std::optional<std::string> string(std::string_view key, bool required = false) {
    const hvx::Value* value = read(key, Expected::string, required);
    return value ? std::optional<std::string>(*value->stringValue()) : std::nullopt;
  }
  std::optional<hvx::Data> data(std::string_view key, bool required = false) {
    const hvx::Value* value = read(key, Expected::data, required);
    return value ? std::optional<hvx::Data>(*value->dataValue()) : std::nullopt;
  }
  std::optional<hvx::Date> date(std::string_view key) {
    const hvx::Value* value = read(key, Expected::date, false);
    return value ? value->dateValue() : std::nullopt;
  }
  // Hands back the whole Value instead of a C++ number, so the original kind is kept when
  // dictionaryRepresentation writes the field again.
  std::optional<hvx::Value> number(std::string_view key, bool required = false) {
    const hvx::Value* value = read(key, Expected::number, required);
    return value ? std::optional<hvx::Value>(*value) : std::nullopt;
  }
  std::optional<hvx::ValueDictionary> dictionary(std::string_view key) {
    const hvx::Value* value = read(key, Expected::dictionary, false);
    return value ? std::optional<hvx::ValueDictionary>(*value->dictionaryValue()) : std::nullopt;
  }
  std::optional<hvx::Value::Array> list(std::string_view key) {
    const hvx::Value* value = read(key, Expected::list, false);
    return value ? std::optional<hvx::Value::Array>(*value->arrayValue()) : std::nullopt;
  }
  // The item kinds were all checked in matches, so each stringValue here can be dereferenced.
  std::optional<HVXVexloRegistration::StringList> strings(std::string_view key) {
    const hvx::Value* value = read(key, Expected::listOfStrings, false);
    if (!value) return std::nullopt;
    HVXVexloRegistration::StringList out;
    for (const hvx::Value& item : *value->arrayValue()) out.push_back(*item.stringValue());
    return out;
  }

 private:
  const hvx::ValueDictionary& dictionary_;
  const bool logReads_;
  bool failed_ = false;
};

bool nonEmptyEntry(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// Fills the record field by field and returns false if the dictionary is refused. Fields may
// already be assigned by then, so a refused record must be thrown away, as initWithDictionary
// does. The two legacy secrets go back through the out-parameters, leaving the caller to decide
// whether they are migrated.
bool HVXVexloRegistration::readFields(const hvx::Value& dictionaryValue, std::optional<hvx::Data>* legacyAuthCert,
                                      std::optional<std::string>* legacyAuthToken) {
  const hvx::ValueDictionary* dictionary = dictionaryValue.dictionaryValue();
  if (!dictionary || dictionary->empty()) return false;
  StrictReader in(*dictionary);
  // Six keys are required: push token, application version, environment, main ID, type and
  // service. dictionaryRepresentation demands more, such as the registration date and certificate,
  // so a record that reads well may still not be writable.
  pushToken_ = in.data(keys::kPushToken, true);
  registrationDate_ = in.date(keys::kRegistrationDate);
  nextRegistrationDate_ = in.date(keys::kNextRegistrationDate);
  applicationVersion_ = in.number(keys::kApplicationVersion, true);
  hvxVersion_ = in.number(keys::kHVXVersion);
  identityVersion_ = in.number(keys::kIdentityVersion);
  isCDMA_ = in.number(keys::kCDMA);
  keyPairSignature_ = in.string(keys::kKeyPairSignature);
  environment_ = in.string(keys::kEnvironment, true);
  mainID_ = in.string(keys::kMainID, true);
  profileID_ = in.string(keys::kProfileID);
  deviceName_ = in.string(keys::kDeviceName);
  regionID_ = in.string(keys::kRegionID);
  regionBasePhoneNumber_ = in.string(keys::kRegionBasePhoneNumber);
  regionServerContext_ = in.dictionary(keys::kRegionServerContext);
  dependantRegistrations_ = in.list(keys::kDependantRegistrations);
  ksHandle_ = in.string(keys::kSelfHandle);
  dependantRegistrationsTTL_ = in.date(keys::kDependantRegistrationsTTL);
  dependantRegistrationResponseCode_ = in.number(keys::kDependantRegistrationResponseCode);
  dependantRegistrationAuthRetries_ = in.number(keys::kDependantRegistrationAuthRetries);
  uris_ = in.strings(keys::kURIs);
  hvxUserID_ = in.string(keys::kHVXUserID);
  registrationCert_ = in.data(keys::kRegistrationCert);
  *legacyAuthCert = in.data(keys::kLegacyAuthenticationCert);
  *legacyAuthToken = in.string(keys::kLegacyAuthToken);
  // Type and service name stay in locals because they need converting first. Both are required, so
  // once failed() is false they are known to hold values and can be dereferenced.
  std::optional<hvx::Value> type = in.number(keys::kType, true);
  std::optional<std::string> serviceName = in.string(keys::kService, true);
  serviceIdentifier_ = in.string(keys::kServiceIdentifier);
  if (in.failed()) return false;

  // The number kind also admits doubles and bools, so a value that passed the reader can still be
  // refused here.
  std::optional<int64_t> typeValue = integerValueOfNumber(*type);
  if (!typeValue) {
    QLLog("Registration dictionary type is not an integer: %@", type->description());
    return false;
  }
  registrationType_ = *typeValue;

  serviceType_ = HVXRegistrationServiceTypeForString(*serviceName);
  // An identifier that is absent or empty is derived from the service type; one given in the
  // dictionary is kept. Without a service type the field stays as it was read.
  if ((!serviceIdentifier_ || serviceIdentifier_->empty()) && serviceType_ && !serviceType_->empty()) {
    serviceIdentifier_ = HVXRegistrationServiceIdentifierFromServiceType(*serviceType_);
  }

  // A certificate counts only together with registered URIs. With a certificate and an empty URI
  // list, the certificate is dropped here and the record goes on to the legacy check below instead
  // of becoming registered.
  if (!uris_ || uris_->empty()) registrationCert_.reset();
  if (registrationCert_) {
    registrationStatus_ = HVXDRegistrationStatusRegistered;
  } else {
    // The legacy form: registered URIs under "bindings" and the certificate under "cert".
    std::optional<hvx::Value::Array> bindings = in.list(keys::kLegacyBindings);
    // Both legacy keys are optional, but a wrong kind under either one refuses the whole
    // dictionary. These reads come after the first failed() check, so they need their own.
    std::optional<hvx::Data> cert = in.data(keys::kLegacyCert);
    if (in.failed()) return false;
    // The legacy values are only tested, not copied into the record. It is marked registered and
    // in need of migration while registrationCert_ stays none, so dictionaryRepresentation gives
    // nothing until a certificate is set. If either legacy part is missing, the status keeps the
    // value init gave it.
    if (cert && bindings && !bindings->empty()) {
      needsMigration_ = true;
      registrationStatus_ = HVXDRegistrationStatusRegistered;
    }
  }
  return true;
}

// Gives null for a null pointer, for a value that is not a dictionary, for an empty dictionary and
// for one that readFields refuses. On success the keychain store may have changed as well as the
// record.
std::shared_ptr<HVXVexloRegistration> HVXVexloRegistration::initWithDictionary(const hvx::Value* dictionary) {
  if (!dictionary) return nullptr;
  std::shared_ptr<HVXVexloRegistration> record = init();
  std::optional<hvx::Data> legacyAuthCert;
  std::optional<std::string> legacyAuthToken;
  if (!record->readFields(*dictionary, &legacyAuthCert, &legacyAuthToken)) return nullptr;
  // Only a dictionary accepted in full moves its legacy secrets into the store.
  if (record->registrationType_ == 0) record->migrateSMSAuthToken(legacyAuthToken);
  // Runs for every registration type, unlike the SMS step before it. It relies on hvxUserID_,
  // which readFields has set by now.
  record->migrateAuthenticationCert(legacyAuthCert);
  return record;
}

// A signature already in the store wins over the one from the dictionary, and its main ID then
// replaces the record's. Only when the store has no usable signature is the legacy one written.
// The main ID read from the dictionary can therefore change during this call.
void HVXVexloRegistration::migrateSMSAuthToken(const std::optional<std::string>& legacyAuthToken) {
  auto store = HVXVexloRegistrationKeychainManager::sharedInstance();
  if (!store) {
    QLWarn("Registration keychain store not available, not migrating the SMS auth token");
    return;
  }
  // Filled by the store along with the signature, so the two are read as a pair.
  std::optional<std::string> storedMainID;
  std::optional<std::string> storedSignature = store->smsSignatureAndMainID(&storedMainID);
  if (nonEmptyEntry(legacyAuthToken)) {
    if (nonEmptyEntry(storedSignature)) {
      // An empty stored main ID is ignored, so the required main ID from the dictionary is not
      // blanked.
      if (nonEmptyEntry(storedMainID)) mainID_ = storedMainID;
      QLLog("*** No need to migrate SMS auth token, we already have one");
    } else {
      QLLog("Migrating this SMS auth token: %@  mainID: %@", QLTruncatedLoggingStringForString(*legacyAuthToken),
            QLTruncatedLoggingStringForString(mainID_.value_or("")));
      // Stores the token together with the record's own main ID, so a later read finds a signature
      // and takes the branch above.
      store->setSMSSignatureMainID(legacyAuthToken, mainID_);
    }
  } else if (storedSignature) {
    QLLog("Using existing mainID: %@   token: %@", QLTruncatedLoggingStringForString(storedMainID.value_or("")),
          QLTruncatedLoggingStringForString(*storedSignature));
    if (nonEmptyEntry(storedMainID)) mainID_ = storedMainID;
  } else {
    QLLog("******** We're missing an SMS auth token, this will SMS migration register ******** ");
  }
}

void HVXVexloRegistration::migrateAuthenticationCert(const std::optional<hvx::Data>& legacyAuthCert) {
  // The store files certificates by user ID, so without one there is nowhere to put the
  // certificate.
  if (!legacyAuthCert || legacyAuthCert->empty() || !nonEmptyEntry(hvxUserID_)) return;
  auto store = HVXVexloRegistrationKeychainManager::sharedInstance();
  if (!store) {
    QLWarn("Registration keychain store not available, not migrating the auth cert");
    return;
  }
  std::optional<hvx::Data> existing = store->authenticationCertForID(hvxUserID_);
  // An empty stored certificate counts as missing and is replaced; one with content is left alone.
  // This makes reading the same old dictionary twice harmless to a newer certificate.
  if (existing && !existing->empty()) {
    QLLog("Not migrating cert for user ID, we already have one: %@", QLTruncatedLoggingStringForString(*hvxUserID_));
    return;
  }
  QLLog("Migrating auth cert for HVX User ID: %@", QLTruncatedLoggingStringForString(*hvxUserID_));
  store->setAuthenticationCertForID(legacyAuthCert, hvxUserID_);
}

// Returns none unless every required field is present, so a partial dictionary is not produced.
// The legacy keys are not written, which means the authentication token and certificate stay out
// of the result. The method is not const because it may fill in deviceName_ at the end.
std::optional<hvx::ValueDictionary> HVXVexloRegistration::dictionaryRepresentation() {
  // Stays none without a service type, which the check below then reports as a missing service.
  std::optional<std::string> serviceName;
  if (serviceType_) serviceName = StringForHVXRegistrationServiceType(*serviceType_);
  // All nine are tested before anything is written. The order of this table decides which key is
  // logged: if push token and environment are both missing, only the push token is named.
  const std::pair<bool, std::string_view> required[] = {
      {registrationCert_.has_value(), keys::kRegistrationCert},
      {pushToken_.has_value(), keys::kPushToken},
      {mainID_.has_value(), keys::kMainID},
      {registrationDate_.has_value(), keys::kRegistrationDate},
      {applicationVersion_.has_value(), keys::kApplicationVersion},
      {hvxVersion_.has_value(), keys::kHVXVersion},
      {identityVersion_.has_value(), keys::kIdentityVersion},
      {environment_.has_value(), keys::kEnvironment},
      {serviceName.has_value(), keys::kService},
  };
  for (const auto& [present, key] : required) {
    if (!present) {
      QLLog("keychainDictionary: nil %@", key);
      return std::nullopt;
    }
  }

  hvx::ValueDictionary out;
  auto put = [&out](std::string_view key, hvx::Value value) { out.set(std::string(key), std::move(value)); };
  put(keys::kRegistrationCert, *registrationCert_);
  put(keys::kMainID, *mainID_);
  put(keys::kPushToken, *pushToken_);
  put(keys::kRegistrationDate, *registrationDate_);
  put(keys::kApplicationVersion, *applicationVersion_);
  put(keys::kHVXVersion, *hvxVersion_);
  put(keys::kEnvironment, *environment_);
  // The type needs no entry in the table above because it is a plain integer and has a value in
  // every record.
  put(keys::kType, registrationType_);
  put(keys::kService, *serviceName);
  put(keys::kIdentityVersion, *identityVersion_);

  // The helpers leave out the key of an absent value, and the reader turns a missing key back into
  // none. A string that is present but empty is still written.
  auto putString = [&put](std::string_view key, const std::optional<std::string>& value) {
    if (value) put(key, *value);
  };
  auto putNumber = [&put](std::string_view key, const std::optional<hvx::Value>& value) {
    if (value) put(key, *value);
  };
  auto putDate = [&put](std::string_view key, const std::optional<hvx::Date>& value) {
    if (value) put(key, *value);
  };
  // An empty list is written as an empty array. Reading that back drops the certificate, because
  // readFields accepts one only with at least one URI.
  if (uris_) {
    hvx::Value::Array items;
    for (const std::string& uri : *uris_) items.emplace_back(uri);
    put(keys::kURIs, std::move(items));
  }
  putString(keys::kHVXUserID, hvxUserID_);
  // The identifier may be missing without stopping the write, since readFields can derive it again
  // from the service type.
  if (serviceIdentifier_) {
    put(keys::kServiceIdentifier, *serviceIdentifier_);
  } else {
    QLWarn("Warning, missing %@ to add to %s", keys::kServiceIdentifier, "dict");
  }
  putString(keys::kProfileID, profileID_);
  putString(keys::kKeyPairSignature, keyPairSignature_);
  putDate(keys::kNextRegistrationDate, nextRegistrationDate_);
  putString(keys::kSelfHandle, ksHandle_);
  putDate(keys::kDependantRegistrationsTTL, dependantRegistrationsTTL_);
  putNumber(keys::kDependantRegistrationResponseCode, dependantRegistrationResponseCode_);
  putNumber(keys::kDependantRegistrationAuthRetries, dependantRegistrationAuthRetries_);
  putString(keys::kDeviceName, deviceName_);
  putString(keys::kRegionID, regionID_);
  putString(keys::kRegionBasePhoneNumber, regionBasePhoneNumber_);
  if (regionServerContext_) put(keys::kRegionServerContext, *regionServerContext_);
  if (dependantRegistrations_) put(keys::kDependantRegistrations, *dependantRegistrations_);
  // Written only for type 0, though the reader accepts the key for any type; a value read into
  // another type of record is lost at the next write.
  if (isCDMA_ && registrationType_ == 0) put(keys::kCDMA, *isCDMA_);

  // The device's name joins the record after this dictionary was built: the next one has it.
  if (!deviceName_) {
    if (auto device = hvx::registration::RegistrationDeviceSupport::sharedInstance()) deviceName_ = device->deviceName();
  }
  return out;
}
