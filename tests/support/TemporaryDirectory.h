#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "platform/paths/RootDirectory.h"

namespace hvx::test {

// A private directory under /tmp for one test, removed with everything in it at the end.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const char* prefix = "hvx-test") {
    std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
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

// A temporary directory installed as the process's root (RootDirectory::current) with its
// layout made; the previous root comes back at the end.
class TemporaryRoot {
 public:
  explicit TemporaryRoot(const char* prefix = "hvx-root") : directory_(prefix), previous_(platform::RootDirectory::current()) {
    platform::RootDirectory::setCurrent(directory_.path());
    ready_ = !directory_.path().empty() && platform::RootDirectory::ensureLayout();
  }
  ~TemporaryRoot() { platform::RootDirectory::setCurrent(previous_); }
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;

  const std::filesystem::path& path() const { return directory_.path(); }
  bool ready() const { return ready_; }

 private:
  TemporaryDirectory directory_;
  std::filesystem::path previous_;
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
