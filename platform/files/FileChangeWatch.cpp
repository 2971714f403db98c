#include "platform/files/FileChangeWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                      IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW |
                                      IN_ONLYDIR;
constexpr uint32_t kParentEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW |
    IN_ONLYDIR;

}  // namespace

FileChangeWatch::FileChangeWatch(std::filesystem::path file)
    : directory_(file.parent_path()), directoryName_(file.parent_path().filename().string()) {
  inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) return;
  parentWatch_ = ::inotify_add_watch(inotify_.get(), directory_.parent_path().c_str(), kParentEvents);
  if (parentWatch_ < 0) {
    giveUp();
    return;
  }
  watchDirectory();
}

void FileChangeWatch::watchDirectory() {
  // Absent is fine: the parent's watch says when it appears. A symbolic link is not watched
  // through (its target could change unseen): no watch is kept then.
  directoryWatch_ = ::inotify_add_watch(inotify_.get(), directory_.c_str(), kDirectoryEvents);
  if (directoryWatch_ < 0 && errno != ENOENT) giveUp();
}

void FileChangeWatch::giveUp() {
  inotify_.reset();
  directoryWatch_ = -1;
  parentWatch_ = -1;
}

bool FileChangeWatch::mayHaveChanged() {
  if (!inotify_) return true;
  bool changed = first_;
  first_ = false;
  bool rewatch = false;
  alignas(inotify_event) char buffer[4096];
  for (int reads = 0; reads < 64; ++reads) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        giveUp();
        return true;
      }
      if (event->wd == directoryWatch_) {
        changed = true;
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          ::inotify_rm_watch(inotify_.get(), directoryWatch_);
          directoryWatch_ = -1;
          rewatch = true;
        }
      } else if (event->wd == parentWatch_) {
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          giveUp();  // the directory above went: nothing tells any more
          return true;
        }
        // Only the watched directory's own entry matters here.
        if (event->len > 0 && directoryName_ == event->name) {
          changed = true;
          rewatch = true;
        }
      }
    }
  }
  if (rewatch && inotify_) {
    if (directoryWatch_ >= 0) ::inotify_rm_watch(inotify_.get(), directoryWatch_);
    watchDirectory();
  }
  return changed;
}

}  // namespace platform
