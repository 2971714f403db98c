#include "platform/keychain/KeyFile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/files/DurableFile.h"

namespace platform {
namespace {

constexpr char kMagic[] = "HVXCKEY1";
// Leaves out the string's terminating zero, so a key file is 8 + 32 = 40 bytes.
constexpr size_t kMagicSize = 8;
constexpr size_t kFileSize = kMagicSize + KeyFile::kKeySize;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

KeyFile::Outcome readKey(const std::filesystem::path& file, KeyFile::Key* key, std::string* error) {
  // With O_NOFOLLOW a symbolic link at this path fails with ELOOP, which is reported below as
  // malformed and not as an I/O error.
  hvx::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Only a missing file may lead to creation; any other failure must not look like an absent
    // key.
    if (errno == ENOENT) return KeyFile::Outcome::missing;
    *error = errnoText(file.string());
    return errno == ELOOP ? KeyFile::Outcome::malformed : KeyFile::Outcome::failed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    *error = errnoText(file.string());
    return KeyFile::Outcome::failed;
  }
  // The checks use the open descriptor, so they describe the very file that is read even if the
  // path is renamed over meanwhile.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kFileSize)) {
    *error = file.string() + ": not a key file";
    return KeyFile::Outcome::malformed;
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    *error = errnoText(file.string() + ": cannot narrow the mode");
    return KeyFile::Outcome::failed;
  }
  std::array<uint8_t, kFileSize> bytes{};
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop goes on until all 40 are in; an early
  // end of file or an error leaves the count short and is answered as malformed.
  while (got < kFileSize) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, kFileSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  fd.reset();
  if (got != kFileSize || std::memcmp(bytes.data(), kMagic, kMagicSize) != 0) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    *error = file.string() + ": not a key file";
    return KeyFile::Outcome::malformed;
  }
  std::memcpy(key->data(), bytes.data() + kMagicSize, KeyFile::kKeySize);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return KeyFile::Outcome::loaded;
}

// Writes a new key to a private temporary file and links it into place, so that the key file
// appears complete or not at all, and a key written meanwhile by another process is kept.
KeyFile::Outcome createKey(const std::filesystem::path& file, std::string* error, bool* directorySyncOwed) {
  std::array<uint8_t, kFileSize> bytes{};
  std::memcpy(bytes.data(), kMagic, kMagicSize);
  if (RAND_bytes(bytes.data() + kMagicSize, static_cast<int>(KeyFile::kKeySize)) != 1) {
    *error = "no random bytes for a new key";
    return KeyFile::Outcome::failed;
  }
  std::string temp = file.string() + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  hvx::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));  // mode 0600
  if (!fd) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    *error = errnoText(temp);
    return KeyFile::Outcome::failed;
  }
  bool written = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  OPENSSL_cleanse(bytes.data(), bytes.size());
  fd.reset();
  if (!written) {
    *error = errnoText(file.string() + ": cannot write a new key");
    ::unlink(name.data());
    return KeyFile::Outcome::failed;
  }
  int linked = ::link(name.data(), file.c_str());
  int linkErrno = errno;
  ::unlink(name.data());
  if (linked != 0 && linkErrno != EEXIST) {
    errno = linkErrno;
    *error = errnoText(file.string());
    return KeyFile::Outcome::failed;
  }
  if (directorySyncOwed) {
    *directorySyncOwed = true;
  } else {
    syncDirectory(file.parent_path());
  }
  return linked == 0 ? KeyFile::Outcome::created : KeyFile::Outcome::loaded;
}

}  // namespace

KeyFile::Outcome KeyFile::load(const std::filesystem::path& file, bool createIfMissing, Key* key, std::string* error,
                               bool* directorySyncOwed) {
  std::string ignored;
  if (!error) error = &ignored;
  Outcome outcome = readKey(file, key, error);
  if (outcome != Outcome::missing || !createIfMissing) return outcome;
  Outcome created = createKey(file, error, directorySyncOwed);
  if (created == Outcome::failed) return created;
  Outcome reread = readKey(file, key, error);
  if (reread != Outcome::loaded) return reread == Outcome::missing ? Outcome::failed : reread;
  return created;
}

}  // namespace platform
