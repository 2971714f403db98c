#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/paths/RootDirectory.h"

namespace hvxtest {

// A root directory of the test's own under /tmp, made current for the test and removed after.
// `suffix` lengthens the path (a long root checks that sockets do not depend on its length).
class TemporaryRoot {
 public:
  explicit TemporaryRoot(const std::string& suffix = {}) {
    char name[] = "/tmp/hvx-root-XXXXXX";
    if (!::mkdtemp(name)) return;
    base_ = name;
    path_ = suffix.empty() ? base_ : base_ / suffix;
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    platform::RootDirectory::setCurrent(path_);
    platform::RootDirectory::ensureLayout();
  }
  ~TemporaryRoot() {
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;

  bool valid() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path run() const { return path_ / "run"; }

 private:
  std::filesystem::path base_;
  std::filesystem::path path_;
};

}  // namespace hvxtest
