/*
 * Checks a domain name against one rule after another, and builds file names by appending a suffix
 * without checking the name again.
 */
#include "platform/prefs/PreferenceDomainName.h"

namespace platform {
namespace {

// Spelled-out ranges keep the answer independent of the locale, which std::isalnum would not.
bool isAllowedCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

bool isValidPreferenceDomainName(std::string_view domain) {
  if (domain.empty() || domain.size() > kMaxPreferenceDomainNameLength) return false;
  if (domain.front() == '.') return false;
  // Single dots inside a name pass: "com.example.app" is accepted, "a..b" is not.
  if (domain.find("..") != std::string_view::npos) return false;
  for (char c : domain) {
    if (!isAllowedCharacter(c)) return false;
  }
  return true;
}

std::string preferenceFileName(std::string_view domain) { return std::string(domain) + ".plist"; }

std::string preferenceTemporaryFileName(std::string_view domain) { return std::string(domain) + ".plist.tmp"; }

std::string preferenceCorruptFileName(std::string_view domain) { return std::string(domain) + ".plist.corrupt"; }

}  // namespace platform
