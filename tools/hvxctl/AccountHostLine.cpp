/*
 * Turns one line of text into an account change, or into a reason for refusing it. The verb is
 * matched first, then the NAME=VALUE words are taken in any order, and the first unusable one ends
 * the parse. Each path that returns no change sets `error`, which the caller relies on to
 * recognise a refusal.
 */
#include "tools/hvxctl/AccountHostLine.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/conf/AccountService.h"
#include "tools/hvxctl/CallArguments.h"
#include "tools/hvxctl/DecimalInteger.h"

namespace hvxctl {
namespace {

struct AccountHostVerb {
  const char* word;
  int32_t changeType;
};

// The numbers are those of AccountHostChange::changeType; 0 is left out because the parser takes
// it to mean that no verb matched.
constexpr AccountHostVerb kAccountHostVerbs[] = {
    {"add", 1}, {"modify", 2}, {"delete", 3}, {"save-failed", 4}};

std::string accountHostTypeIdentifier(const std::string& word) {
  if (word == "vexlo-account") return std::string(platform::AccountService::kVexloAccountTypeIdentifier);
  if (word == "halvix") return std::string(platform::AccountService::kHalvixAccountTypeIdentifier);
  // Any other word passes through unchanged, so a full type identifier can be given directly.
  return word;
}

}  // namespace

std::optional<AccountHostChange> parseAccountHostLine(const std::string& line, std::string* error) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  AccountHostChange change;
  for (const AccountHostVerb& known : kAccountHostVerbs) {
    if (verb == known.word) change.changeType = known.changeType;
  }
  if (change.changeType == 0) {
    *error = "\"" + verb + "\" is not add, modify, delete or save-failed";
    return std::nullopt;
  }
  change.verb = verb;
  bool typed = false;
  bool named = false;
  std::string word;
  while (words >> word) {
    // The first equals sign splits the word, so "info={A=1,B=2}" gives the name "info" and the
    // value "{A=1,B=2}". A repeated name overwrites the earlier value.
    const size_t equals = word.find('=');
    if (equals == std::string::npos || equals == 0) {
      *error = "\"" + word + "\" is not NAME=VALUE";
      return std::nullopt;
    }
    const std::string name = word.substr(0, equals);
    const std::string value = word.substr(equals + 1);
    platform::AccountServiceAccount& account = change.account;
    // Other fields are not covered here: "token=" is accepted and sets an empty token.
    if ((name == "type" || name == "user") && value.empty()) {
      *error = name + "= needs a value";
      return std::nullopt;
    }
    if (name == "type") {
      account.typeIdentifier = accountHostTypeIdentifier(value);
      typed = true;
    } else if (name == "user") {
      account.username = value;
      named = true;
    } else if (name == "primary" && (value == "true" || value == "false")) {
      // A value such as primary=yes does not get here; it falls through to the last branch and is
      // refused.
      account.primaryAccount = value == "true";
    } else if (name == "token") {
      account.token = hvx::SensitiveString(value);
    } else if (name == "password") {
      account.password = hvx::SensitiveString(value);
    } else if (name == "info") {
      hvx::Value info = parseCallArgument(value);
      // parseCallArgument reports no errors and gives malformed text such as "{A}" back as a
      // string, so the type is tested here.
      if (!info.dictionaryValue()) {
        *error = "info must be a dictionary {KEY=VALUE,...}";
        return std::nullopt;
      }
      account.accountInfo = std::move(info);
    } else if (name == "status") {
      std::optional<int64_t> status = decimalInteger(value);
      if (!status) {
        *error = "status must be a whole number";
        return std::nullopt;
      }
      account.status = hvx::Value(*status);
    } else {
      *error = "\"" + word + "\" is not one of type=, user=, primary=true|false, token=, password=, info=, status=";
      return std::nullopt;
    }
  }
  if (!typed || !named) {
    *error = verb + " needs type= and user=";
    return std::nullopt;
  }
  return change;
}

}  // namespace hvxctl
