#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/paths/RootDirectory.h"

namespace hvx::test {

// A private directory under /tmp (or `parent`) for one test, removed with everything in it at
// the end.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const char* prefix = "hvx-test", const char* parent = "/tmp") {
    std::string templ = std::string(parent) + "/" + prefix + "-XXXXXX";
    if (mkdtemp(templ.data())) path_ = templ;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  // Empty when the directory could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary directory installed as the process's root (RootDirectory::current); the previous
// root comes back at the end and the directory goes with everything in it. The root is the
// directory itself, or `below` it (a path of its own under it, for long paths); its layout
// (run/, prefs/, state/, Library/Halvix/) is made unless `makeLayout` is false.
class TemporaryRoot {
 public:
  struct Options {
    const char* prefix = "hvx-root";
    std::string below;
    bool makeLayout = true;
    const char* parent = "/tmp";  // where the directory is made
  };

  explicit TemporaryRoot(const char* prefix = "hvx-root") : TemporaryRoot(Options{prefix, {}, true}) {}
  explicit TemporaryRoot(Options options)
      : directory_(options.prefix, options.parent), previous_(platform::RootDirectory::current()) {
    if (directory_.path().empty()) return;
    path_ = options.below.empty() ? directory_.path() : directory_.path() / options.below;
    std::error_code error;
    std::filesystem::create_directories(path_, error);
    platform::RootDirectory::setCurrent(path_);
    ready_ = !error && (!options.makeLayout || platform::RootDirectory::ensureLayout());
  }
  ~TemporaryRoot() { platform::RootDirectory::setCurrent(previous_); }
  // One without its layout, for a fixture that makes its root in SetUp.
  static std::unique_ptr<TemporaryRoot> withoutLayout(const char* prefix) {
    return std::make_unique<TemporaryRoot>(Options{prefix, {}, false});
  }
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;

  // The root; empty when the directory could not be made.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path run() const { return path_ / "run"; }
  bool ready() const { return ready_; }

 private:
  TemporaryDirectory directory_;
  std::filesystem::path previous_;
  std::filesystem::path path_;
  bool ready_ = false;
};

inline std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

inline std::vector<uint8_t> readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace hvx::test
