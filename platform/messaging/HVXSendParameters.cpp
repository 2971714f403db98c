/*
 * Filters a client's dictionary of send options into a store of checked values, and reads and
 * writes entries of that store. initWithDictionary walks the kProperties table and keeps a listed
 * key only when accepted() passes its value; everything else is dropped silently. The kept values
 * live in the one dictionary values_, which dictionaryRepresentation returns as it is. Timeout and
 * expiration date are linked through setTimeout, which initWithDictionary also uses once filtering
 * is done.
 */
#include "platform/messaging/HVXSendParameters.h"

#include <cmath>
#include <iterator>

#include "platform/runtime/Clock.h"

namespace {

// The kind each key must have in a client's dictionary.
enum class Kind { string, data, uuid, dictionary, flag, integer, number, date, strings, dictionaries };

// One row of the allow-list: a key and the single kind its value must have.
struct Property {
  std::string_view name;
  Kind kind;
};

// A key without a row here is ignored by initWithDictionary, so a new option needs one before a
// client's dictionary can carry it. Row order does not matter for filtering, because each key is
// looked up by name.
constexpr Property kProperties[] = {
    {"message", Kind::dictionary},
    {"data", Kind::data},
    {"protobuf", Kind::dictionary},
    {"bulkedPayload", Kind::dictionaries},
    {"dataToEncrypt", Kind::data},
    {"useDictAsTopLevel", Kind::flag},
    {"encryptPayload", Kind::flag},
    {"forceEncryptionOff", Kind::flag},
    {"compressPayload", Kind::flag},
    {"compressed", Kind::flag},
    {"bypassSizeCheck", Kind::flag},
    {"domovaPayload", Kind::flag},
    {"resourcePath", Kind::string},
    {"resourceMetadata", Kind::dictionary},
    {"fromID", Kind::string},
    {"originalfromID", Kind::string},
    {"destinations", Kind::strings},
    {"accountUUID", Kind::string},
    {"mainAccountUUID", Kind::string},
    {"subService", Kind::string},
    {"subServiceAccountUUID", Kind::string},
    {"disableAliasValidation", Kind::flag},
    {"localDestinationDeviceUUID", Kind::string},
    {"accessToken", Kind::data},
    {"alwaysSkipSelf", Kind::flag},
    {"sessionID", Kind::string},
    {"identifier", Kind::string},
    {"messageUUID", Kind::uuid},
    {"alternateCallbackID", Kind::string},
    {"queueOneIdentifier", Kind::string},
    {"peerResponseIdentifier", Kind::string},
    {"command", Kind::integer},
    {"priority", Kind::integer},
    {"messageType", Kind::integer},
    {"timeout", Kind::number},
    {"expirationDate", Kind::date},
    {"enforceRemoteTimeouts", Kind::flag},
    {"wantsResponse", Kind::flag},
    {"fireAndForget", Kind::flag},
    {"nonWaking", Kind::flag},
    {"localDelivery", Kind::flag},
    {"allowCloudDelivery", Kind::flag},
    {"requireBluetooth", Kind::flag},
    {"bypassStorage", Kind::flag},
    {"daemonDeathResend", Kind::flag},
    {"isProxiedOutgoingMessage", Kind::flag},
    {"fakeMessage", Kind::flag},
    {"wantsDeliveryStatus", Kind::flag},
    {"deliveryStatusContext", Kind::dictionary},
    {"expectsPeerResponse", Kind::flag},
    {"wantsAppAck", Kind::flag},
    {"cadenzIdentifiersOverride", Kind::strings},
    {"bypassCadenz", Kind::flag},
    {"interestingRegistrationProperties", Kind::strings},
    {"requireAllRegistrationProperties", Kind::strings},
    {"requireLackOfRegistrationProperties", Kind::strings},
};

// Counted in raw bytes: a UUID is taken as data, and its text form is refused.
constexpr size_t kSendParametersUUIDLength = 16;

// One unfitting element rejects the whole array. An empty array passes, since no element fails.
template <typename IsElement>
bool isArrayOf(const hvx::Value& value, IsElement isElement) {
  const hvx::Value::Array* items = value.arrayValue();
  if (!items) return false;
  for (const hvx::Value& item : *items) {
    if (!isElement(item)) return false;
  }
  return true;
}

// The value as the property keeps it; none when it is of another kind. A flag keeps only true.
std::optional<hvx::Value> accepted(const hvx::Value& value, Kind kind) {
  // A case that finds the wrong kind breaks out to the shared none at the end. A new Kind without
  // a case would end there too, and its keys would be dropped.
  switch (kind) {
    case Kind::string:
      if (value.stringValue()) return value;
      break;
    case Kind::data:
      if (value.dataValue()) return value;
      break;
    case Kind::uuid:
      if (value.dataValue() && value.dataValue()->size() == kSendParametersUUIDLength) return value;
      break;
    case Kind::dictionary:
      if (value.dictionaryValue()) return value;
      break;
    case Kind::flag:
      // Compares an optional with true, so a value that is not a boolean fails just as false does.
      // An unset flag therefore has one form, a missing key, as in setFlag.
      if (value.boolValue() == true) return value;
      break;
    case Kind::integer:
      if (value.int64Value()) return value;
      break;
    case Kind::number:
      if (std::optional<double> real = value.doubleValue()) {
        // A NaN or infinite double ends as none; the integer branch below is only for values that
        // have no double reading.
        if (std::isfinite(*real)) return value;
      } else if (std::optional<int64_t> whole = value.int64Value()) {
        // Converted so that the stored number is a double whichever form the client sent: a whole
        // 30 is kept as 30.0.
        return hvx::Value(static_cast<double>(*whole));
      }
      break;
    case Kind::date:
      // The date's presence is tested first, so the dereference runs only for a real date; one
      // with NaN or infinite seconds is dropped.
      if (std::optional<hvx::Date> date = value.dateValue(); date && std::isfinite(date->secondsSince2001)) return value;
      break;
    case Kind::strings:
      // An empty list is kept, which leaves it distinct from a missing key.
      if (isArrayOf(value, [](const hvx::Value& item) { return item.stringValue() != nullptr; })) return value;
      break;
    case Kind::dictionaries:
      if (isArrayOf(value, [](const hvx::Value& item) { return item.dictionaryValue() != nullptr; })) return value;
      break;
  }
  return std::nullopt;
}

}  // namespace

HVXSendParameters HVXSendParameters::initWithDictionary(const hvx::ValueDictionary& dictionary) {
  HVXSendParameters parameters;
  for (const Property& property : kProperties) {
    const hvx::Value* given = dictionary.find(property.name);
    if (!given) continue;
    if (std::optional<hvx::Value> kept = accepted(*given, property.kind)) {
      parameters.values_.set(std::string(property.name), std::move(*kept));
    }
  }
  // A client that gives only a timeout means "from now".
  if (std::optional<double> seconds = parameters.timeout(); seconds && !parameters.expirationDate()) {
    // Runs after the loop because it depends on what survived filtering: an expirationDate of the
    // wrong kind counts as not given. A valid date from the client stands, even when it disagrees
    // with the timeout.
    parameters.setTimeout(seconds);
  }
  return parameters;
}

hvx::ValueDictionary HVXSendParameters::dictionaryRepresentation() const { return values_; }

// Writes both keys together, so an expiration date stored earlier does not outlast a new timeout.
void HVXSendParameters::setTimeout(const std::optional<double>& seconds) {
  put("timeout", seconds);
  std::optional<hvx::Date> expiry;
  // Reckoned from the clock at this call: at a reading of 1000, a timeout of 30 gives 1030.
  // Setting the same timeout again later works the date out afresh.
  if (seconds) expiry = hvx::Date{platform::Clock::now() + *seconds};
  put("expirationDate", expiry);
}

// None means that no list is stored under the key; a stored empty list comes back as an empty
// vector.
std::optional<HVXSendParameters::Strings> HVXSendParameters::readStrings(std::string_view key) const {
  const hvx::Value* found = values_.find(key);
  if (!found || !found->arrayValue()) return std::nullopt;
  Strings strings;
  strings.reserve(found->arrayValue()->size());
  for (const hvx::Value& item : *found->arrayValue()) {
    // stringValue() is null for other kinds, so such an item is skipped and the result may be
    // shorter than the stored array.
    if (const std::string* text = item.stringValue()) strings.push_back(*text);
  }
  return strings;
}

// None erases the key, while an empty list is stored as an empty array, so readStrings can tell
// the two apart afterwards.
void HVXSendParameters::putStrings(std::string_view key, const std::optional<Strings>& value) {
  if (!value) {
    values_.erase(key);
    return;
  }
  hvx::Value::Array items;
  items.reserve(value->size());
  for (const std::string& text : *value) items.emplace_back(text);
  values_.set(std::string(key), hvx::Value(std::move(items)));
}

// False erases the key instead of storing false, the same form accepted() leaves, so a flag's
// presence in values_ is enough to mean true.
void HVXSendParameters::setFlag(std::string_view key, bool value) {
  if (value) {
    values_.set(std::string(key), hvx::Value(true));
  } else {
    values_.erase(key);
  }
}
