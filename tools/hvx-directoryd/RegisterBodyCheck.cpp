/*
 * Checks the shape of a decoded register body and gives the text of the first problem it meets, or
 * nothing when the body passes. The private device data is checked first, then service by service
 * the capabilities element and the client data of each user. Absent optional parts pass, while
 * capabilities are required of each service. A "services" or "users" value that is not an array
 * counts as empty here, because registerDevice refuses those itself. The helpers keep no state and
 * change nothing, so registerDevice can run them before it looks at the signature.
 */
#include "tools/hvx-directoryd/RegisterBodyCheck.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/foundation/HVXRegistrationProperties.h"

namespace hvx::directoryd {

using hvx::Value;

namespace {

// These entries carry their flag as the text "1" or "0", unlike the client data, where flags are
// booleans or integers.
constexpr std::array<std::string_view, 6> kFlagTexts = {
    HVXPrivateDeviceDataSupportsVexloPay,  HVXPrivateDeviceDataSupportsHandoff,
    HVXPrivateDeviceDataSupportsTethering, HVXPrivateDeviceDataSupportsSMSRelay,
    HVXPrivateDeviceDataSupportsMMSRelay,  HVXPrivateDeviceDataSupportsPhoneCalls,
};

// A null pointer counts as a failure, so callers can pass the result of find() directly and treat
// a missing field like one of the wrong type.
bool isCount(const Value* value) { return value && value->uint64Value().has_value(); }

bool decimalDigits(std::string_view text) {
  // The empty test is needed because all_of is true for an empty range. The cast matters too:
  // isdigit is undefined for the negative values a plain char can hold.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// "123" or "123.456".
bool decimalNumber(std::string_view text) {
  // Splitting at the first point leaves any second one in the right half, so "1.2.3" fails on
  // "2.3". ".5" and "5." fail because one half is empty, and a sign or an exponent fails as a
  // non-digit.
  const size_t point = text.find('.');
  if (point == std::string_view::npos) return decimalDigits(text);
  return decimalDigits(text.substr(0, point)) && decimalDigits(text.substr(point + 1));
}

std::optional<std::string> capabilitiesProblem(const Value& service) {
  const Value* capabilities = service.find("capabilities");
  if (!capabilities || !capabilities->arrayValue() || capabilities->arrayValue()->size() != 1) {
    return "each service needs \"capabilities\": an array of one element";
  }
  const Value& element = (*capabilities->arrayValue())[0];
  const std::optional<std::string> type = element.get<std::string>("type");
  // Zero passes for "version" and "flags", but an empty type does not.
  if (!element.dictionaryValue() || !type || type->empty() || !isCount(element.find("version")) ||
      !isCount(element.find("flags"))) {
    return "a capabilities element needs \"type\" (string), \"version\" and \"flags\" (unsigned integers)";
  }
  return std::nullopt;
}

std::optional<std::string> clientDataProblem(const Value& clientData) {
  const hvx::ValueDictionary* entries = clientData.dictionaryValue();
  if (!entries) return "\"client-data\" must be a dictionary";
  const Value* key = entries->find(HVXIdentityClientInfoNameString());
  const Value* version = entries->find(HVXRegistrationPropertyPublicMessageIdentityVersion);
  // Both rules apply only when the key is present: it must then be non-empty data and come with an
  // unsigned version. Client data with no key is accepted.
  if (key && (!key->dataValue() || key->dataValue()->empty())) return "the public identity key must be data";
  if (key && !isCount(version)) return "the public identity key needs its version (unsigned integer)";
  for (const auto& [name, value] : *entries) {
    // The key is data and would fail the flag test below, so the pair checked above is left out.
    if (name == HVXIdentityClientInfoNameString() || name == HVXRegistrationPropertyPublicMessageIdentityVersion) continue;
    const bool flag = value.kind() == Value::Kind::Bool || value.kind() == Value::Kind::Integer;
    if (!flag) return "client-data \"" + name + "\" must be a boolean or an integer";
  }
  return std::nullopt;
}

std::optional<std::string> privateDeviceDataProblem(const Value& data) {
  const hvx::ValueDictionary* entries = data.dictionaryValue();
  if (!entries) return "\"private-device-data\" must be a dictionary";
  // This loop has to run first. The checks after it dereference stringValue() without testing it,
  // and rely on each entry being a string.
  for (const auto& [name, value] : *entries) {
    if (!value.stringValue()) return "private-device-data \"" + name + "\" must be a string";
  }
  for (std::string_view name : kFlagTexts) {
    const Value* value = entries->find(name);
    if (value && *value->stringValue() != "1" && *value->stringValue() != "0") {
      return "private-device-data \"" + std::string(name) + "\" must be \"1\" or \"0\"";
    }
  }
  const Value* version = entries->find(HVXPrivateDeviceDataVersion);
  // The version takes digits only, so "12" passes and "1.2" does not, while the registration date
  // below may have a fraction.
  if (version && !decimalDigits(*version->stringValue())) return "private-device-data \"version\" must be decimal";
  const Value* date = entries->find(HVXPrivateDeviceDataRegistrationDate);
  if (date && !decimalNumber(*date->stringValue())) {
    return "private-device-data \"registration-date\" must be a decimal number";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> registerBodyProblem(const Value& body) {
  if (const Value* data = body.find("private-device-data")) {
    if (std::optional<std::string> problem = privateDeviceDataProblem(*data)) return problem;
  }
  const Value* services = body.find("services");
  // The conditional yields a temporary array that lives as long as the loop, so a missing or
  // mistyped list simply gives no rounds.
  for (const Value& service : services && services->arrayValue() ? *services->arrayValue() : Value::Array()) {
    if (std::optional<std::string> problem = capabilitiesProblem(service)) return problem;
    const Value* users = service.find("users");
    for (const Value& user : users && users->arrayValue() ? *users->arrayValue() : Value::Array()) {
      if (const Value* clientData = user.find("client-data")) {
        if (std::optional<std::string> problem = clientDataProblem(*clientData)) return problem;
      }
    }
  }
  return std::nullopt;
}

}  // namespace hvx::directoryd
