#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Domain names become file names under prefs/, and some reach us from outside (service
// identifiers from configuration, paired devices' sub-services), so only names that cannot
// point anywhere else are accepted: 1 to kMaxPreferenceDomainNameLength bytes of ASCII
// letters, digits, '.', '-' and '_', not starting with '.', and without "..".
inline constexpr size_t kMaxPreferenceDomainNameLength = 200;

// True when `domain` may name a domain file. Any thread.
bool isValidPreferenceDomainName(std::string_view domain);

// The file names of a valid domain: the domain file, the temporary file a write goes through,
// and the name an unreadable file is kept under.
std::string preferenceFileName(std::string_view domain);           // "<domain>.plist"
std::string preferenceTemporaryFileName(std::string_view domain);  // "<domain>.plist.tmp"
std::string preferenceCorruptFileName(std::string_view domain);    // "<domain>.plist.corrupt"

}  // namespace platform
