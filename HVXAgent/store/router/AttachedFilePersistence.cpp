/*
 * Moves a file attached to an outgoing message into that message's own directory and rewrites the
 * message to name the new place. The source is either a descriptor passed along with the request
 * or a path, which is opened only after the peer's uid and gid have been checked against the
 * permission bits. The bytes are copied and synced, then a source opened by path is unlinked if
 * the peer could have done so itself. The parameters change only once the copy is complete, so a
 * refusal or failed copy leaves them as they were.
 */
#include "HVXAgent/store/router/AttachedFilePersistence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "HVXAgent/store/router/AttachedFilePath.h"
#include "HVXAgent/store/store/MessageFilesDirectory.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/log/QLLog.h"

namespace hvx::store::router {
namespace {

// These match the read, write and search bits of one octal permission digit, so they can be
// combined and tested against a shifted mode.
constexpr int kRead = 4;
constexpr int kWrite = 2;
constexpr int kSearch = 1;

// The permission bits of `info` grant `wanted` to the peer (root passes every check).
bool peerMay(const struct stat& info, uid_t uid, gid_t gid, int wanted) {
  if (uid == 0) return true;
  mode_t bits = info.st_mode & 07;
  // Only the first matching class counts, as in the kernel's own check: an owner facing mode 0077
  // is refused although others are let in. With mode 0640 a group member gets 4, which grants
  // kRead but not kWrite.
  if (info.st_uid == uid) {
    bits = (info.st_mode >> 6) & 07;
  } else if (info.st_gid == gid) {
    bits = (info.st_mode >> 3) & 07;
  }
  return (static_cast<int>(bits) & wanted) == wanted;
}

bool peerMaySearchEveryAncestor(const std::vector<std::string>& components, uid_t uid, gid_t gid) {
  for (const std::string& directory : attachedFileAncestors(components)) {
    struct stat info {};
    // stat follows links, so a linked directory is judged by the directory it leads to.
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !peerMay(info, uid, gid, kSearch)) {
      return false;
    }
  }
  return true;
}

// The source opened for reading: the passed descriptor (duplicated) or the path, checked for
// the peer. Invalid when refused.
hvx::UniqueFd openSource(const std::string& path, const std::vector<std::string>& components,
                         const AttachedFileAccess& access) {
  hvx::UniqueFd source;
  if (access.descriptor && access.descriptor->valid()) {
    // The duplicate has its own lifetime, so closing `source` leaves the caller's descriptor open.
    // The peer's permission bits are not consulted on this route.
    source.reset(::fcntl(access.descriptor->get(), F_DUPFD_CLOEXEC, 0));
  } else {
    if (!access.peerUID || !access.peerGID) {
      QLWarn("file persistence - no descriptor and no peer credentials for %@, refusing it", path);
      return {};
    }
    if (!peerMaySearchEveryAncestor(components, *access.peerUID, *access.peerGID)) {
      QLWarn("file persistence - the sender may not reach %@", path);
      return {};
    }
    // Only a regular file is opened at all (opening a device or a FIFO could act on it).
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
      QLWarn("file persistence - %@ is no regular file", path);
      return {};
    }
    // The name may have changed since lstat: O_NOFOLLOW makes a link in last place fail,
    // O_NONBLOCK keeps a FIFO from stalling the open, and the fstat below checks what was really
    // opened.
    source.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  }
  struct stat info {};
  if (!source || ::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    QLWarn("file persistence - %@ is no regular file that can be opened", path);
    return {};
  }
  // Dereferencing the credentials is sound here because the path route has already returned if
  // either was missing. The bits come from the opened file, not from its name.
  if (!(access.descriptor && access.descriptor->valid()) && !peerMay(info, *access.peerUID, *access.peerGID, kRead)) {
    QLWarn("file persistence - the sender may not read %@", path);
    return {};
  }
  return source;
}

bool copyAll(int from, int to) {
  // A duplicated descriptor shares its file offset with the one passed in, so the copy must rewind
  // or it would start wherever that one stood.
  if (::lseek(from, 0, SEEK_SET) < 0 && errno != ESPIPE) return false;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    // End of input counts as success only when the data has been synced, since the original may be
    // unlinked next.
    if (got == 0) return ::fsync(to) == 0;
    // write may take fewer bytes than asked, so the rest of the buffer is offered again from
    // `done`.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
  }
}

// Unlinks the original path when it still names the file that was copied and the peer may
// change its directory.
void removeOriginal(const std::string& path, const std::vector<std::string>& components, int source,
                    const AttachedFileAccess& access) {
  struct stat opened {}, named {}, parent {};
  const std::string directory = attachedFileAncestors(components).back();
  // Device and inode together identify a file, so a different file put under the same name since
  // the open is left alone.
  const bool same = ::fstat(source, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                    opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
  // Unlinking changes the directory, not the file, so write and search on the parent are what
  // count. Without peer credentials the original stays. Failure here is only logged, as the copy
  // already exists.
  const bool allowed = access.peerUID && access.peerGID && ::stat(directory.c_str(), &parent) == 0 &&
                       peerMay(parent, *access.peerUID, *access.peerGID, kWrite | kSearch);
  if (!same || !allowed || ::unlink(path.c_str()) != 0) {
    QLWarn("file persistence - failed to remove original file %@ (error %@)", path,
           std::string(same && allowed ? std::strerror(errno) : "not the sender's to remove"));
  }
}

std::optional<std::string> attachedPath(const hvx::ValueDictionary& message) {
  const hvx::Value* value = message.find(HVXMessageResourceTransferURLKey);
  const std::string* text = value ? value->stringValue() : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

bool hasAttachedFile(const HVXSendParameters& parameters) {
  std::optional<hvx::ValueDictionary> message = parameters.message();
  return message && attachedPath(*message).has_value();
}

bool persistAttachedFile(HVXSendParameters& parameters, const AttachedFileAccess& access) {
  hvx::ValueDictionary message = parameters.message().value_or(hvx::ValueDictionary());
  // A missing or non-text value becomes an empty path, which attachedFilePathComponents refuses,
  // so it ends in the failure return below.
  const std::string path = attachedPath(message).value_or(std::string());
  const std::optional<std::filesystem::path> directory =
      hvx::store::messageFilesDirectory(parameters.identifier().value_or(std::string()));
  const std::optional<std::vector<std::string>> components = attachedFilePathComponents(path);
  const auto fail = [&](const std::string& destination) {
    QLWarn("file persistence - failed to move file %@ => %@ params %@", path, destination,
           parameters.identifier().value_or(std::string()));
    return false;
  };
  if (!directory || !components) return fail(std::string());

  std::error_code error;
  std::filesystem::create_directories(*directory, error);
  if (error) {
    QLWarn("file persistence - failed to create unique file directory %@ error %@", directory->string(),
           error.message());
    return fail(std::string());
  }
  QLLog("No sandbox extension for received resource [%@]", path);

  const std::string destination = (*directory / components->back()).string();
  struct stat existing {};
  // lstat also finds a dangling link, and any error but ENOENT counts as occupied, so nothing
  // already there is overwritten.
  if (::lstat(destination.c_str(), &existing) == 0 || errno != ENOENT) {
    QLWarn("file persistence - destination file exists %@", destination);
    return fail(destination);
  }
  hvx::UniqueFd source = openSource(path, *components, access);
  if (!source) return fail(destination);
  // O_EXCL makes the open fail if the name has appeared since the check above; mode 0600 keeps the
  // copy to the daemon's own user.
  hvx::UniqueFd target(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target || !copyAll(source.get(), target.get())) {
    // The reason is saved first because unlink may overwrite errno. A partial copy is removed, but
    // only if this call created it.
    const std::string reason = std::strerror(errno);
    if (target) ::unlink(destination.c_str());
    QLWarn("file persistence - failed to move and failed to copy file %@ => %@ (error %@)", path, destination, reason);
    return fail(destination);
  }
  if (!(access.descriptor && access.descriptor->valid())) removeOriginal(path, *components, source.get(), access);

  // `message` is a local value, so the new path reaches the parameters only through setMessage.
  message.set(std::string(HVXMessageResourceTransferURLKey), hvx::Value(destination));
  parameters.setMessage(message);
  QLLog("file persistence - moved file %@ => %@", path, destination);
  return true;
}

}  // namespace hvx::store::router
