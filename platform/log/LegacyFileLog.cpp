/*
 * Appends log lines to a private file and starts a new one when the size limit would be passed.
 * Opening makes the directories, checks that the target is a regular file and takes over its
 * present size; each write then adds to that count, which decides when to rotate.
 */
#include "platform/log/LegacyFileLog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/log/LogLineFormat.h"
#include "platform/paths/PrivateDirectories.h"
#include "platform/paths/RootDirectory.h"

namespace hvx {
namespace {

hvx::UniqueFd openForAppend(const std::filesystem::path& path) {
  return hvx::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
}

}  // namespace

std::filesystem::path LegacyFileLog::defaultPath() {
  if (platform::RootDirectory::current().empty()) return {};
  return platform::RootDirectory::library() / "Logs" / (std::string(program_invocation_short_name) + ".log");
}

std::unique_ptr<LegacyFileLog> LegacyFileLog::open(const std::filesystem::path& path, uint64_t sizeLimit,
                                                   std::string* error) {
  if (path.empty()) {
    if (error) *error = "no root directory set";
    return nullptr;
  }
  if (!platform::makePrivateDirectories(path.parent_path(), error)) return nullptr;
  hvx::UniqueFd fd = openForAppend(path);
  if (!fd) {
    if (error) *error = path.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  // Checking the open descriptor rather than the path ensures that the file examined is the one
  // written to. Its size seeds the count, so text from earlier runs uses up the limit too.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = path.string() + ": not a regular file";
    return nullptr;
  }
  return std::unique_ptr<LegacyFileLog>(
      new LegacyFileLog(path, sizeLimit, std::move(fd), static_cast<uint64_t>(st.st_size)));
}

LegacyFileLog::LegacyFileLog(std::filesystem::path path, uint64_t sizeLimit, hvx::UniqueFd fd, uint64_t size)
    : path_(std::move(path)), sizeLimit_(sizeLimit), fd_(std::move(fd)), size_(size) {}

LegacyFileLog::~LegacyFileLog() = default;

void LegacyFileLog::rotate() {
  std::filesystem::path old = path_;
  old += ".1";
  fd_.reset();
  ::rename(path_.c_str(), old.c_str());
  fd_ = openForAppend(path_);
  size_ = 0;
}

void LegacyFileLog::write(const LogRecord& record) {
  if (!record.toLegacyLog) return;
  const std::string line = formatLegacyLogLine(record);
  // With a limit of 100, 80 + 20 bytes still fit, while 90 + 20 rotate first. An empty file is
  // never rotated, so a line longer than the whole limit is written in one piece.
  if (size_ > 0 && size_ + line.size() > sizeLimit_) rotate();
  if (!fd_) return;
  ssize_t n;
  do {
    n = ::write(fd_.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // Counts what was actually written, which may be less than the line.
  if (n > 0) size_ += static_cast<uint64_t>(n);
}

}  // namespace hvx
