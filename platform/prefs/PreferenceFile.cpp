/*
 * Reads one domain's file into a state with values, and moves or replaces that file under the
 * directory lock. A read goes through a bounded file read, a property-list decode and a check that
 * the top value is a dictionary; the first step that fails decides the state. The identity found
 * by read() is what setAside() compares with later, so that a file replaced in between is not
 * renamed by mistake. Changes name the file relative to the lock's directory descriptor, while
 * reads use the full path.
 */
#include "platform/prefs/PreferenceFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files/BoundedFile.h"
#include "platform/files/DurableFile.h"
#include "platform/plist/XmlPlistReader.h"
#include "platform/prefs/PreferenceDomainName.h"

namespace platform {
namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// path_ is built from fileName_, so fileName_ must stay declared before it in the class.
PreferenceFile::PreferenceFile(const std::filesystem::path& directory, std::string domain)
    : fileName_(preferenceFileName(domain)),
      temporaryName_(preferenceTemporaryFileName(domain)),
      corruptName_(preferenceCorruptFileName(domain)),
      path_(directory / fileName_) {}

PreferenceFileIdentity PreferenceFile::currentIdentity() const { return PreferenceFileIdentity::ofPath(path_); }

PreferenceFileContents PreferenceFile::read() const {
  using State = PreferenceFileContents::State;
  PreferenceFileContents contents;
  BoundedFileOptions options;
  options.maxBytes = static_cast<uint64_t>(kMaxFileSize);
  options.followSymlinks = false;
  BoundedFile file = readBoundedFile(path_, options);
  if (file.status == BoundedFile::Status::missing) return contents;
  // The stat of the opened file describes the very bytes that were read, even if another file is
  // renamed over the path meanwhile. The path is looked at again only when nothing was opened.
  contents.identity = file.opened ? PreferenceFileIdentity::fromStat(file.info) : currentIdentity();
  if (file.status != BoundedFile::Status::read) {
    // The state decides the file's fate in PreferenceStore: a Corrupt one is renamed aside, an
    // Unreadable one stays where it is and blocks writes.
    contents.state = file.status == BoundedFile::Status::tooLarge ? State::Corrupt : State::Unreadable;
    contents.error = std::move(file.reason);
    return contents;
  }
  hvx::PlistDecodeResult decoded = hvx::XmlPlistReader::decode(std::span<const uint8_t>(file.bytes));
  if (!decoded) {
    contents.state = State::Corrupt;
    contents.error = decoded.error;
    return contents;
  }
  const hvx::ValueDictionary* dictionary = decoded.value->dictionaryValue();
  if (!dictionary) {
    contents.state = State::Corrupt;
    contents.error = std::string("the top value is ") + hvx::Value::kindName(decoded.value->kind()) +
                     ", not a dictionary";
    return contents;
  }
  contents.state = State::Loaded;
  contents.values = *dictionary;
  return contents;
}

bool PreferenceFile::setAside(const PreferenceDirectoryLock& lock, const PreferenceFileIdentity& expected,
                              std::string* error) const {
  // Writers that take the directory lock cannot replace the file between this check and the
  // rename.
  if (!(currentIdentity() == expected)) return true;  // replaced or removed since it was read
  if (::renameat(lock.directoryFd(), fileName_.c_str(), lock.directoryFd(), corruptName_.c_str()) != 0) {
    if (error) *error = systemError("rename to " + corruptName_);
    return false;
  }
  syncDirectory(lock.directoryFd());
  return true;
}

bool PreferenceFile::writeDurably(const PreferenceDirectoryLock& lock, std::span<const uint8_t> bytes,
                                  const PreferenceWriteHook& hook, PreferenceFileIdentity* written, bool* replaced,
                                  std::string* error) const {
  DurableWriteOptions options;
  options.hook = hook;
  DurableWriteResult result = writeFileDurably(lock.directoryFd(), fileName_, temporaryName_, bytes, options);
  if (replaced) *replaced = result.replaced;
  // Taken while the directory lock is still held, so another writer using the lock cannot have put
  // its own file there since the rename.
  if (result.replaced && written) *written = currentIdentity();
  if (!result && error) *error = result.error;
  return result.written;
}

}  // namespace platform
