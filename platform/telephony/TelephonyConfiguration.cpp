#include "platform/telephony/TelephonyConfiguration.h"

#include <array>
#include <cmath>

#include "platform/files/PropertyListFile.h"
#include "platform/paths/RootDirectory.h"
#include "platform/strings/PhoneNumbers.h"

namespace platform {
namespace {

struct AnswerName {
  TelephonyAnswer answer;
  const char* name;
};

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

constexpr double kMaxSeconds = 3600;

void note(std::vector<std::string>* problems, std::string problem) {
  if (problems) problems->push_back(std::move(problem));
}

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
    std::optional<TelephonyAnswer> named = text ? telephonyAnswerNamed(*text) : std::nullopt;
    if (named) {
      configuration.answer = *named;
    } else {
      note(problems, "\"Answer\" is not one of the answers");
    }
  }
  return configuration;
}

std::filesystem::path TelephonyConfiguration::defaultPath() { return RootDirectory::conf() / "telephony.plist"; }

}  // namespace platform
