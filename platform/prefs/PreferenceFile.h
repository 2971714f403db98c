#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "platform/prefs/PreferenceDirectoryLock.h"
#include "platform/prefs/PreferenceFileIdentity.h"
#include "platform/prefs/PreferenceWriteStage.h"
#include "platform/value/Value.h"

namespace platform {

// What reading a domain file found.
struct PreferenceFileContents {
  enum class State {
    Missing,     // no file: the domain is empty
    Loaded,      // a property list holding a dictionary
    Corrupt,     // not a property-list dictionary (or too large): to be kept aside
    Unreadable,  // could not be opened or read, or not a regular file
  };
  State state = State::Missing;
  hvx::ValueDictionary values;      // empty unless Loaded
  PreferenceFileIdentity identity;  // of the file that was read
  std::string error;                // why, for Corrupt and Unreadable
};

// One domain's file in the preference directory: "<domain>.plist", an XML property list whose
// top is a dictionary. The domain name must be valid (isValidPreferenceDomainName). Reads may
// run at any time on any thread, since writes replace the file by rename and a reader sees the
// old or the new file whole; changing the file needs the directory lock.
class PreferenceFile {
 public:
  static constexpr int64_t kMaxFileSize = 32 * 1024 * 1024;

  PreferenceFile(const std::filesystem::path& directory, std::string domain);

  const std::filesystem::path& path() const { return path_; }

  // The file as it is now; never fails (a missing or unreadable file reads as such).
  PreferenceFileContents read() const;

  // The identity of the file now (exists == false when it is missing).
  PreferenceFileIdentity currentIdentity() const;

  // Renames the file to "<domain>.plist.corrupt" (replacing an older one) when it is still the
  // file `expected` describes, and fsyncs the directory. True when it was moved or is already
  // gone or replaced; false with a reason when the rename failed.
  bool setAside(const PreferenceDirectoryLock& lock, const PreferenceFileIdentity& expected,
                std::string* error) const;

  // Replaces the file with `bytes`: a temporary file in the same directory (mode 0600, any
  // leftover of an earlier crash removed first), written, fsynced, renamed over the domain
  // file, then the directory fsynced. On success `written` receives the new file's identity.
  // On failure a reason; `replaced` tells whether the new file is already in place (only a
  // failed directory fsync leaves it so), and otherwise the old file is untouched.
  bool writeDurably(const PreferenceDirectoryLock& lock, std::span<const uint8_t> bytes,
                    const PreferenceWriteHook& hook, PreferenceFileIdentity* written, bool* replaced,
                    std::string* error) const;

 private:
  std::string fileName_;
  std::string temporaryName_;
  std::string corruptName_;
  std::filesystem::path path_;
};

}  // namespace platform
