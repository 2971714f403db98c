#pragma once

#include <filesystem>
#include <string>

#include "platform/base/UniqueFd.h"

namespace platform {

// Tells cheaply whether a file may have changed since the last look, so that its reader need not
// stat it at every question: an inotify watch of the file's directory (any entry made, removed,
// renamed, written or changed in its attributes there counts), and of the directory above it, for
// the directory itself appearing, going or being replaced. A look is one non-blocking read of the
// watch's descriptor.
//
// Where the watch cannot be kept (no inotify instance, a symbolic link on the way, a full event
// queue, a watched directory gone), every look answers "may have changed", as a reader without
// the watch would assume. One thread at a time (the caller's lock).
class FileChangeWatch {
 public:
  explicit FileChangeWatch(std::filesystem::path file);

  // True when something may have changed since the previous call (and at the first).
  bool mayHaveChanged();

 private:
  void watchDirectory();
  void giveUp();

  const std::filesystem::path directory_;
  const std::string directoryName_;
  hvx::UniqueFd inotify_;
  int directoryWatch_ = -1;
  int parentWatch_ = -1;
  bool first_ = true;
};

}  // namespace platform
