#include "platform/prefs/PreferenceStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/log/QLLog.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/prefs/PreferenceDomainName.h"
#include "platform/prefs/PreferencesLog.h"

namespace platform {
namespace {

// Names from outside may be long or odd; the log escapes control characters, this bounds size.
std::string printableDomain(std::string_view domain) {
  constexpr size_t kShown = 256;
  return std::string(domain.substr(0, kShown)) + (domain.size() > kShown ? "..." : "");
}

bool refuseInvalidDomain(std::string_view domain, std::string* error) {
  if (isValidPreferenceDomainName(domain)) return false;
  QLWarn(kPreferencesLog, "Refusing preference domain with an unsafe name: \"%@\"", printableDomain(domain));
  if (error) *error = "invalid preference domain name";
  return true;
}

// The last directory is made with mkdir rather than create_directories so that it gets mode 0700.
// An error from creating the parents is not looked at, since mkdir then fails and reports the
// reason. An existing entry is accepted here and checked below.
bool makeDirectory(const std::filesystem::path& directory, std::string* error) {
  std::error_code ec;
  if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path(), ec);
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = directory.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted as the preference directory.
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = directory.string() + ": not a directory";
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<PreferenceStore> PreferenceStore::open(const std::filesystem::path& directory, std::string* error,
                                                       PreferenceWriteHook writeHook) {
  if (directory.empty()) {
    if (error) *error = "no preference directory";
    return nullptr;
  }
  if (!makeDirectory(directory, error)) return nullptr;
  return std::shared_ptr<PreferenceStore>(new PreferenceStore(directory, std::move(writeHook)));
}

std::optional<hvx::Value> PreferenceStore::valueForKey(std::string_view domain, std::string_view key,
                                                       Freshness freshness) {
  Snapshot s = snapshot(domain, freshness);
  const hvx::Value* found = s.values.find(key);
  if (!found) return std::nullopt;
  // `found` points into the local snapshot, so the value is returned as a copy.
  return *found;
}

hvx::ValueDictionary PreferenceStore::allValues(std::string_view domain, Freshness freshness) {
  // The pointer needs no check: the cache and the snapshots hold values built from a dictionary,
  // an empty one for a domain without contents.
  return *snapshot(domain, freshness).values.dictionaryValue();
}

std::vector<std::string> PreferenceStore::keyList(std::string_view domain, Freshness freshness) {
  Snapshot s = snapshot(domain, freshness);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *s.values.dictionaryValue()) keys.push_back(key);
  return keys;
}

// The identity and the values come from one snapshot, so the ownership check applies to the same
// file the returned value was read from.
std::optional<hvx::Value> PreferenceStore::trustedValueForKey(std::string_view domain, std::string_view key) {
  Snapshot s = snapshot(domain, Freshness::CheckDisk);
  if (!s.identity.exists) return std::nullopt;
  if (!s.identity.isTrustedForOverrides()) {
    bool warn = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = domains_.find(domain);
      // An empty refusedForOverrides differs from every identity, so the first refusal warns. The
      // same file stays silent afterwards, and a changed file that still fails the rule warns once
      // more. The warning itself is logged after mutex_ is released.
      if (it != domains_.end() && it->second.refusedForOverrides != s.identity) {
        it->second.refusedForOverrides = s.identity;
        warn = true;
      }
    }
    if (warn) {
      QLWarn(kPreferencesLog,
             "Ignoring the settings of %@: the file must belong to this user or root and must not be writable by "
             "group or others",
             PreferenceFile(directory_, std::string(domain)).path().string());
    }
    return std::nullopt;
  }
  const hvx::Value* found = s.values.find(key);
  if (!found) return std::nullopt;
  return *found;
}

bool PreferenceStore::synchronize(std::string_view domain) {
  // Checked here first because snapshot() would log a warning for an invalid name.
  if (!isValidPreferenceDomainName(domain)) return false;
  return snapshot(domain, Freshness::CheckDisk).readable;
}

bool PreferenceStore::setValueForKey(std::string_view domain, const std::string& key,
                                     const std::optional<hvx::Value>& value, std::string* error) {
  return change(
      domain,
      [&](hvx::ValueDictionary& values) {
        if (value && !value->isNull()) {
          values.set(key, *value);
        } else {
          values.erase(key);
        }
      },
      error);
}

bool PreferenceStore::setValues(std::string_view domain, const hvx::ValueDictionary& toSet,
                                const std::vector<std::string>& toRemove, std::string* error) {
  return change(
      domain,
      [&](hvx::ValueDictionary& values) {
        for (const auto& [key, value] : toSet) {
          if (value.isNull()) {
            values.erase(key);
          } else {
            values.set(key, value);
          }
        }
        // Removals come last, so a key that is in both toSet and toRemove ends up removed.
        for (const std::string& key : toRemove) values.erase(key);
      },
      error);
}

// Answers from the cache when it can; otherwise notes the entry's generation, reads the file
// without mutex_ and installs the result if the generation is still the same. Either way the
// caller gets a copy that later changes do not touch.
PreferenceStore::Snapshot PreferenceStore::snapshot(std::string_view domain, Freshness freshness) {
  if (refuseInvalidDomain(domain, nullptr)) {
    Snapshot refused;
    refused.readable = false;
    return refused;
  }
  PreferenceFile file(directory_, std::string(domain));
  std::optional<PreferenceFileIdentity> onDisk;
  if (freshness == Freshness::CheckDisk) onDisk = file.currentIdentity();
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = domains_.try_emplace(std::string(domain)).first;
    DomainCache& entry = it->second;
    // With Freshness::Cached onDisk is empty and a loaded entry is enough. With CheckDisk the
    // identities must match; a missing file matches too when the cache already knows it as
    // missing, as both then have exists == false.
    if (entry.loaded && (!onDisk || *onDisk == entry.identity)) {
      return Snapshot{entry.values, entry.readable, entry.identity};
    }
    generation = entry.generation;
  }
  // mutex_ must be free here: setting a corrupt file aside takes writeMutex_, and a writer holding
  // that one takes mutex_.
  PreferenceFileContents contents = loadFromDisk(file, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries are not erased from domains_, so the one made above is still there.
  DomainCache& entry = domains_.find(domain)->second;
  // Someone installed contents while this thread read: theirs are at least as new.
  if (entry.generation == generation) install(entry, contents);
  return Snapshot{entry.values, entry.readable, entry.identity};
}

// `heldLock` is the caller's directory lock, or null when it has none. A caller that passes it
// must also hold writeMutex_, as change() does; taking either lock again in the same thread would
// block for ever. With null, both are taken just for the rename.
PreferenceFileContents PreferenceStore::loadFromDisk(const PreferenceFile& file,
                                                     const PreferenceDirectoryLock* heldLock) {
  using State = PreferenceFileContents::State;
  PreferenceFileContents contents = file.read();
  // A second corrupt file right after setting one aside is not chased further.
  for (int attempt = 0; attempt < 2 && contents.state == State::Corrupt; ++attempt) {
    const std::string corruptPath = file.path().string() + ".corrupt";
    QLWarn(kPreferencesLog, "Preference file %@ is not a property-list dictionary (%@); keeping it as %@, the domain reads as empty",
           file.path().string(), contents.error, corruptPath);
    std::string reason;
    bool setAside;
    if (heldLock) {
      setAside = file.setAside(*heldLock, contents.identity, &reason);
    } else {
      std::lock_guard<std::mutex> writer(writeMutex_);
      std::optional<PreferenceDirectoryLock> lock = PreferenceDirectoryLock::acquire(directory_, &reason);
      setAside = lock && file.setAside(*lock, contents.identity, &reason);
    }
    if (!setAside) {
      // Left in place, it must not be overwritten by the next write either.
      contents.state = State::Unreadable;
      contents.values.clear();
      contents.error = reason;
      break;
    }
    contents = file.read();
  }
  if (contents.state == State::Unreadable) {
    QLWarn(kPreferencesLog, "Cannot read preference file %@ (%@); the domain reads as empty and is not written",
           file.path().string(), contents.error);
  }
  if (contents.state == State::Corrupt) contents.values.clear();
  return contents;
}

// Needs mutex_ held by the caller. A missing file counts as readable with no values, so it can be
// written; an Unreadable one blocks writes until a later load succeeds.
void PreferenceStore::install(DomainCache& entry, const PreferenceFileContents& contents) {
  entry.loaded = true;
  entry.readable = contents.state != PreferenceFileContents::State::Unreadable;
  entry.values = hvx::Value(contents.values);
  entry.identity = contents.identity;
  ++entry.generation;
}

bool PreferenceStore::change(std::string_view domain, const std::function<void(hvx::ValueDictionary&)>& mutation,
                             std::string* error) {
  if (refuseInvalidDomain(domain, error)) return false;
  auto fail = [&](const std::string& reason) {
    QLWarn(kPreferencesLog, "Could not save preference domain %@: %@", std::string(domain), reason);
    if (error) *error = reason;
    return false;
  };

  std::lock_guard<std::mutex> writer(writeMutex_);
  std::string reason;
  std::optional<PreferenceDirectoryLock> directoryLock = PreferenceDirectoryLock::acquire(directory_, &reason);
  if (!directoryLock) return fail(reason);

  // Start from the file on disk: another process may have replaced it since it was cached.
  PreferenceFile file(directory_, std::string(domain));
  const PreferenceFileIdentity onDisk = file.currentIdentity();
  std::optional<hvx::Value> current;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    DomainCache& entry = domains_.try_emplace(std::string(domain)).first->second;
    if (entry.loaded && entry.identity == onDisk && entry.readable) current = entry.values;
  }
  std::optional<PreferenceFileContents> reloaded;
  if (!current) {
    reloaded = loadFromDisk(file, &*directoryLock);
    current = hvx::Value(reloaded->values);
  }
  auto installReloaded = [&] {
    if (!reloaded) return;
    std::lock_guard<std::mutex> lock(mutex_);
    install(domains_.find(domain)->second, *reloaded);
  };
  if (reloaded && reloaded->state == PreferenceFileContents::State::Unreadable) {
    installReloaded();
    return fail("the file cannot be read (" + reloaded->error + "), so it is not overwritten");
  }

  hvx::ValueDictionary updated = *current->dictionaryValue();
  mutation(updated);
  hvx::Value updatedValue(std::move(updated));
  if (updatedValue == *current) {
    installReloaded();
    return true;
  }
  hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(updatedValue);
  if (!encoded) {
    installReloaded();
    return fail(encoded.error);
  }

  PreferenceFileContents written;
  written.state = PreferenceFileContents::State::Loaded;
  bool replaced = false;
  const bool durable = file.writeDurably(*directoryLock, std::span<const uint8_t>(*encoded.bytes), writeHook_,
                                         &written.identity, &replaced, &reason);
  if (!replaced) {
    installReloaded();
    return fail(reason);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    DomainCache& entry = domains_.find(domain)->second;
    install(entry, written);
    entry.values = std::move(updatedValue);
  }
  if (!durable) return fail(reason);
  return true;
}

}  // namespace platform
