#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/Value.h"

// The foundation library's preference functions, over SharedPreferenceStore. One XML
// property-list file per domain under prefs/; every set is on disk, durably, when it returns.
//
// Typed reads answer absent (NO, 0 or none) for a missing key, a missing or unreadable domain,
// and a value of another kind (an integer under a bool read, a string under an int read, ...).
// "Cached" reads answer from memory once the domain is loaded; the others first look whether
// the file changed on disk (another process, hvxctl) and re-read it when it did. The QLGetApp...
// reads are cached; QLSyncronizeAppPreferences picks up changes made by others.
//
// Sets answer true on success and false (with a warning logged) when the domain name is not a
// safe file name, the value has no XML form (uid, text that is not valid UTF-8), the domain's
// file cannot be read, or the disk refused; the domain is then unchanged. A none (or null)
// value removes the key.
//
// Every function may be called on any thread.

// ---- the application's own domain (SharedPreferenceStore::applicationDomain(); in halvixd
// "com.vexlo.hvx") ----

bool QLGetAppBoolForKey(std::string_view key);
int64_t QLGetAppIntForKey(std::string_view key);
std::optional<hvx::Value> QLGetAppValueForKey(std::string_view key);

bool QLSetAppBoolForKey(const std::string& key, bool value);
bool QLSetAppIntForKey(const std::string& key, int64_t value);
bool QLSetAppValueForKey(const std::string& key, const std::optional<hvx::Value>& value);
bool QLRemoveAppValueForKey(const std::string& key);

// Writes are already on disk, so this only re-reads the domain when another process changed its
// file. True unless the domain cannot be read.
bool QLSyncronizeAppPreferences();
// The same, later on the main queue; calls made before it runs share one run, and a run starts
// at least 1 s after the previous one (a burst of calls looks at the file once a second).
void QLSyncronizeAppPreferencesLater();

// ---- any domain ----

bool QLGetDomainBoolForKey(std::string_view domain, std::string_view key);
bool QLGetDomainBoolForKeyWithDefaultValue(std::string_view domain, std::string_view key, bool defaultValue);
int64_t QLGetDomainIntForKey(std::string_view domain, std::string_view key);
std::optional<hvx::Value> QLGetDomainValueForKey(std::string_view domain, std::string_view key);

bool QLGetCachedDomainBoolForKey(std::string_view domain, std::string_view key);
int64_t QLGetCachedDomainIntForKey(std::string_view domain, std::string_view key);
std::optional<hvx::Value> QLGetCachedDomainValueForKey(std::string_view domain, std::string_view key);

bool QLSetDomainBoolForKey(std::string_view domain, const std::string& key, bool value);
bool QLSetDomainIntForKey(std::string_view domain, const std::string& key, int64_t value);
bool QLSetDomainValueForKey(std::string_view domain, const std::string& key, const std::optional<hvx::Value>& value);
bool QLRemoveDomainValueForKey(std::string_view domain, const std::string& key);

// The domain's keys in file order; empty when it has none.
std::vector<std::string> QLCopyDomainKeyList(std::string_view domain);
// Every key and value of the domain, in one read.
hvx::ValueDictionary QLCopyDomainValues(std::string_view domain);
// The present ones among `keys`, in one read.
hvx::ValueDictionary QLCopyDomainValuesForKeys(std::string_view domain, const std::vector<std::string>& keys);
// Sets every entry of `toSet` (a null value removes its key) and removes every key of
// `toRemove`, in one durable write.
bool QLSetDomainValues(std::string_view domain, const hvx::ValueDictionary& toSet,
                       const std::vector<std::string>& toRemove);

// Re-reads the domain when another process changed its file. True unless it cannot be read.
bool QLSyncronizeDomainPreferences(std::string_view domain);
