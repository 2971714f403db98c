/*
 * Builds the simulator's settings from a property list and translates its answer and cellular
 * operation names to and from text. Reading starts from a default configuration and replaces one
 * field for each entry that passes its own check, so a bad entry costs only itself and adds a line
 * to the problem list. Two constant tables drive the translations, and the reader uses the same
 * lookups to validate names in the file. Nothing here keeps state between calls.
 */
#include "platform/telephony/TelephonyConfiguration.h"

#include <array>
#include <cmath>
#include <utility>

#include "platform/files/PropertyListFile.h"
#include "platform/paths/RootDirectory.h"
#include "platform/strings/PhoneNumbers.h"

namespace platform {
namespace {

struct AnswerName {
  TelephonyAnswer answer;
  const char* name;
};

// Serves both lookups and the name list, so a new answer needs only a row here and a larger size.
// If the size grew without a row, the extra entry would hold a null name, and comparing a
// std::string with null is undefined.
constexpr std::array<AnswerName, 8> kAnswers{{
    {TelephonyAnswer::normal, "normal"},
    {TelephonyAnswer::unreachable, "unreachable"},
    {TelephonyAnswer::stop, "stop"},
    {TelephonyAnswer::deliveryFailed, "delivery-failed"},
    {TelephonyAnswer::replyWithheld, "reply-withheld"},
    {TelephonyAnswer::replyGarbledNumber, "reply-garbled-number"},
    {TelephonyAnswer::replyGarbledSignature, "reply-garbled-signature"},
    {TelephonyAnswer::replyFailedStatus, "reply-failed-status"},
}};

// Inclusive upper bound for both durations. The problem texts in read spell out 3600, so they have
// to change with it.
constexpr double kMaxSeconds = 3600;

// A null list means the caller does not want the problems; the checks behave the same either way.
void note(std::vector<std::string>* problems, std::string problem) {
  if (problems) problems->push_back(std::move(problem));
}

// Takes a real or an integer, so an entry of 5 reads as 5.0. The finite test is needed because NaN
// is neither below 0 nor above the maximum and would pass the range test.
std::optional<double> seconds(const hvx::Value& value) {
  std::optional<double> number = value.doubleValue();
  if (!number) {
    if (std::optional<int64_t> whole = value.int64Value()) number = static_cast<double>(*whole);
  }
  if (!number || !std::isfinite(*number) || *number < 0 || *number > kMaxSeconds) return std::nullopt;
  return number;
}

}  // namespace

const char* telephonyAnswerName(TelephonyAnswer answer) {
  for (const AnswerName& entry : kAnswers) {
    if (entry.answer == answer) return entry.name;
  }
  return "normal";
}

// The match is exact and case-sensitive: "stop" is found, "Stop" gives none.
std::optional<TelephonyAnswer> telephonyAnswerNamed(const std::string& name) {
  for (const AnswerName& entry : kAnswers) {
    if (name == entry.name) return entry.answer;
  }
  return std::nullopt;
}

std::vector<std::string> telephonyAnswerNames() {
  std::vector<std::string> names;
  for (const AnswerName& entry : kAnswers) names.emplace_back(entry.name);
  return names;
}

namespace {

constexpr std::pair<TelephonyCellularOperation, const char*> kCellularOperationNames[] = {
    {TelephonyCellularOperation::dataInterfaceName, "data-interface-name"},
    {TelephonyCellularOperation::radioTechnology, "radio-technology"},
    {TelephonyCellularOperation::dataStatus, "data-status"},
    {TelephonyCellularOperation::currentMTU, "current-mtu"},
    {TelephonyCellularOperation::notificationRegistration, "notification-registration"},
    {TelephonyCellularOperation::packetNotificationFilter, "packet-notification-filter"},
    {TelephonyCellularOperation::dropIPPackets, "drop-ip-packets"},
    {TelephonyCellularOperation::protocolQualityOfService, "protocol-quality-of-service"},
};

}  // namespace

const char* telephonyCellularOperationName(TelephonyCellularOperation operation) {
  for (const auto& [value, name] : kCellularOperationNames) {
    if (value == operation) return name;
  }
  // This text is not in the table, so telephonyCellularOperationNamed does not read it back.
  return "unknown";
}

std::optional<TelephonyCellularOperation> telephonyCellularOperationNamed(const std::string& name) {
  for (const auto& [value, text] : kCellularOperationNames) {
    if (name == text) return value;
  }
  return std::nullopt;
}

namespace {

// An empty text stands for none.
void readOptionalText(const hvx::ValueDictionary& entries, const char* key, std::optional<std::string>& field,
                      std::vector<std::string>* problems) {
  const hvx::Value* value = entries.find(key);
  // An absent key leaves the field as it was, which is not the same as clearing it: without
  // "RadioTechnology" the default "LTE" stays, while an empty text there sets the field to none.
  if (!value) return;
  const std::string* text = value->stringValue();
  if (!text) {
    note(problems, std::string("\"") + key + "\" is not a string");
    return;
  }
  field = text->empty() ? std::nullopt : std::optional<std::string>(*text);
}

void readCellularEntries(const hvx::ValueDictionary& entries, TelephonyConfiguration& configuration,
                         std::vector<std::string>* problems) {
  readOptionalText(entries, "DataInterface", configuration.dataInterface, problems);
  readOptionalText(entries, "RadioTechnology", configuration.radioTechnology, problems);
  readOptionalText(entries, "DataIndicator", configuration.dataIndicator, problems);
  if (const hvx::Value* mtu = entries.find("MTU")) {
    // The kind is tested first, so a real such as 1400.0 is reported instead of converted.
    std::optional<int64_t> value = mtu->kind() == hvx::Value::Kind::Integer ? mtu->int64Value() : std::nullopt;
    // The range is checked while the value is still signed and 64 bits wide; cast directly, -1
    // would become 4294967295.
    if (value && *value >= 0 && *value <= 65535) {
      configuration.mtu = static_cast<uint32_t>(*value);
    } else {
      note(problems, "\"MTU\" is not an integer from 0 to 65535");
    }
  }
  if (const hvx::Value* missing = entries.find("MissingDataOperations")) {
    const auto* names = missing->arrayValue();
    // All or nothing: names collect in a separate list that replaces the field only when each one
    // is known. With "current-mtu" followed by a misspelled name, neither is kept. A value that is
    // not an array starts out invalid, which also keeps the loop from touching the null pointer;
    // an empty array is valid.
    bool valid = names != nullptr;
    std::vector<std::string> read;
    for (size_t i = 0; valid && i < names->size(); ++i) {
      const std::string* name = (*names)[i].stringValue();
      if (!name || !telephonyCellularOperationNamed(*name)) valid = false;
      else read.push_back(*name);
    }
    if (valid) {
      configuration.missingDataOperations = std::move(read);
    } else {
      note(problems, "\"MissingDataOperations\" is not an array of operation names");
    }
  }
}

}  // namespace

// The entries are checked independently, so one read can report several problems and still apply
// the rest. Keys that are not looked up go unreported: a misspelled key just leaves its default in
// place.
TelephonyConfiguration TelephonyConfiguration::read(const std::filesystem::path& file,
                                                    std::vector<std::string>* problems) {
  TelephonyConfiguration configuration;
  PropertyListFile::Result read = PropertyListFile::read(file);
  if (read.status == PropertyListFile::Status::missing) return configuration;
  if (read.status == PropertyListFile::Status::refused) {
    note(problems, read.reason);
    return configuration;
  }
  const hvx::ValueDictionary& entries = read.dictionary;
  if (const hvx::Value* number = entries.find("PhoneNumber")) {
    const std::string* text = number->stringValue();
    if (text && QLStringIsPhoneNumber(*text)) {
      configuration.phoneNumber = *text;
    } else {
      note(problems, "\"PhoneNumber\" is not a phone number");
    }
  }
  if (const hvx::Value* url = entries.find("CarrierURL")) {
    // Only non-empty text is required here. The scheme is not tested; CarrierEndpointSigner::sign
    // classifies the URL it holds at each request.
    if (const std::string* text = url->stringValue(); text && !text->empty()) {
      configuration.carrierURL = *text;
    } else {
      note(problems, "\"CarrierURL\" is not a URL");
    }
  }
  if (const hvx::Value* grade = entries.find("SignalGrade")) {
    std::optional<int64_t> value = grade->kind() == hvx::Value::Kind::Integer ? grade->int64Value() : std::nullopt;
    if (value && *value >= 0 && *value <= 5) {
      configuration.signalGrade = *value;
    } else {
      note(problems, "\"SignalGrade\" is not an integer from 0 to 5");
    }
  }
  if (const hvx::Value* timeout = entries.find("ResponseTimeout")) {
    if (std::optional<double> value = seconds(*timeout)) {
      // The field stays optional, so a timeout of 0 in the file remains distinct from no timeout
      // given.
      configuration.responseTimeout = value;
    } else {
      note(problems, "\"ResponseTimeout\" is not a number of seconds from 0 to 3600");
    }
  }
  if (const hvx::Value* delay = entries.find("ReplyDelay")) {
    if (std::optional<double> value = seconds(*delay)) {
      configuration.replyDelay = *value;
    } else {
      note(problems, "\"ReplyDelay\" is not a number of seconds from 0 to 3600");
    }
  }
  // Pairs each key with a pointer to the field it sets, so both flags share one check. Only a
  // boolean is taken: an integer 1 is reported and the field keeps its default of true.
  for (auto [key, field] : {std::pair{"ResponseStatus", &configuration.definesResponseStatus},
                            std::pair{"NotificationCenter", &configuration.hasNotificationCenter}}) {
    if (const hvx::Value* flag = entries.find(key)) {
      if (std::optional<bool> value = flag->kind() == hvx::Value::Kind::Bool ? flag->boolValue() : std::nullopt) {
        *field = *value;
      } else {
        note(problems, std::string("\"") + key + "\" is not a boolean");
      }
    }
  }
  if (const hvx::Value* answer = entries.find("Answer")) {
    const std::string* text = answer->stringValue();
    // An entry that is not text ends up as no answer too, so it gets the same report as an unknown
    // name.
    std::optional<TelephonyAnswer> named = text ? telephonyAnswerNamed(*text) : std::nullopt;
    if (named) {
      configuration.answer = *named;
    } else {
      note(problems, "\"Answer\" is not one of the answers");
    }
  }
  readCellularEntries(entries, configuration, problems);
  return configuration;
}

std::filesystem::path TelephonyConfiguration::defaultPath() { return RootDirectory::conf() / "telephony.plist"; }

}  // namespace platform
