#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prefs/PreferenceFile.h"
#include "platform/prefs/PreferenceFileIdentity.h"
#include "platform/prefs/PreferenceWriteStage.h"
#include "platform/value/Value.h"

namespace platform {

// The preference domains of one directory (prefs/ under the root): one XML property-list file
// per domain, each cached in memory after its first read. Every change is on disk, durably,
// before the call returns, so nothing a caller was told is saved is lost to a crash or SIGKILL;
// a write cut short leaves the old file. Other processes may read and write the same directory
// (hvxctl, a test): writers lock the directory, and a write starts from the file on disk when
// another process has replaced it.
//
// A file that is not a property-list dictionary is renamed to "<domain>.plist.corrupt" (with a
// warning) and the domain reads as empty; a file that cannot be read at all reads as empty and
// refuses writes, so that nothing on disk is overwritten unseen. An invalid domain name
// (isValidPreferenceDomainName) reads as empty and refuses writes.
//
// Every method may be called from any thread at any time.
class PreferenceStore {
 public:
  // Cached reads answer from memory once a domain is loaded; CheckDisk reads first look
  // whether the file changed on disk (one lstat) and re-read it when it did.
  enum class Freshness { Cached, CheckDisk };

  // Opens the store over `directory`, creating it (0700) and its parents when missing. Null
  // with a reason when it cannot be made or is not a directory. `writeHook`, when set, is called
  // at each stage of every write and fails the write where it answers false (a fault a test
  // asks for; the daemon gives none).
  static std::shared_ptr<PreferenceStore> open(const std::filesystem::path& directory, std::string* error = nullptr,
                                               PreferenceWriteHook writeHook = {});

  const std::filesystem::path& directory() const { return directory_; }

  // ---- reads ----

  // The value under `key`, or none when the key (or the domain) is absent.
  std::optional<hvx::Value> valueForKey(std::string_view domain, std::string_view key, Freshness freshness);
  // Every key and value of the domain, in file order; empty when it has none.
  hvx::ValueDictionary allValues(std::string_view domain, Freshness freshness);
  // The domain's keys, in file order.
  std::vector<std::string> keyList(std::string_view domain, Freshness freshness);
  // The value under `key` only when the domain's file passes the ownership rule
  // (PreferenceFileIdentity::isTrustedForOverrides); otherwise none, with one warning per
  // refused file. Always looks at the disk first.
  std::optional<hvx::Value> trustedValueForKey(std::string_view domain, std::string_view key);

  // Re-reads the domain when its file changed on disk. True when the domain is readable (also
  // when nothing changed); false for an invalid name or an unreadable file.
  bool synchronize(std::string_view domain);

  // ---- writes: each is on disk before it returns ----

  // Stores `value` under `key`; none (or a null Value) removes the key. True on success (also
  // when the domain already held exactly that). False with a reason (also logged as a warning)
  // when the name is invalid, the file unreadable, the value has no XML form (a uid, text that
  // is not valid UTF-8, ...) or the disk refused; the domain, in memory and on disk, is then
  // unchanged.
  bool setValueForKey(std::string_view domain, const std::string& key, const std::optional<hvx::Value>& value,
                      std::string* error = nullptr);
  // Sets every entry of `toSet` (a null value removes its key) and removes every key of
  // `toRemove`, in one write. Results as setValueForKey.
  bool setValues(std::string_view domain, const hvx::ValueDictionary& toSet, const std::vector<std::string>& toRemove,
                 std::string* error = nullptr);

 private:
  struct DomainCache {
    bool loaded = false;
    bool readable = true;
    uint64_t generation = 0;  // bumped at each install, so a slow reader never installs stale contents
    hvx::Value values = hvx::Value(hvx::ValueDictionary());
    PreferenceFileIdentity identity;
    std::optional<PreferenceFileIdentity> refusedForOverrides;  // the untrusted file already warned about
  };
  struct Snapshot {
    hvx::Value values = hvx::Value(hvx::ValueDictionary());
    bool readable = true;
    PreferenceFileIdentity identity;
  };

  PreferenceStore(std::filesystem::path directory, PreferenceWriteHook writeHook)
      : directory_(std::move(directory)), writeHook_(std::move(writeHook)) {}

  Snapshot snapshot(std::string_view domain, Freshness freshness);
  // Reads the file, setting a corrupt one aside; the contents to cache.
  PreferenceFileContents loadFromDisk(const PreferenceFile& file, const PreferenceDirectoryLock* heldLock);
  void install(DomainCache& entry, const PreferenceFileContents& contents);
  bool change(std::string_view domain, const std::function<void(hvx::ValueDictionary&)>& mutation,
              std::string* error);

  const std::filesystem::path directory_;
  const PreferenceWriteHook writeHook_;

  std::mutex mutex_;  // guards domains_; never held across disk I/O
  std::map<std::string, DomainCache, std::less<>> domains_;

  std::mutex writeMutex_;  // one writer at a time; taken before the directory lock
};

}  // namespace platform
