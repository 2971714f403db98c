/*
 * Shared helpers for the preference tests: temporary directories and roots, a log recorder, and
 * whole-file reads and writes that bypass the store.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/paths/RootDirectory.h"
#include "tests/support/TemporaryDirectory.h"

namespace prefs_test {

using TemporaryDirectory = hvx::test::TemporaryDirectory;

// The process's root for the test's lifetime, without its layout: the tests see what the
// preferences make themselves.
class TemporaryRoot : public hvx::test::TemporaryRoot {
 public:
  TemporaryRoot() : hvx::test::TemporaryRoot(Options{"hvx-root", {}, false}) {}
};

// Records the log while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<hvx::RecordingLogSink>()), scope_(sink_) {}
  bool contains(std::string_view text) const { return sink_->containsText(text); }
  // Counts matching records, so a record that contains the text twice still counts once.
  size_t countContaining(std::string_view text) const {
    size_t count = 0;
    for (const auto& record : sink_->records()) {
      if (record.text.find(text) != std::string::npos) ++count;
    }
    return count;
  }

 private:
  // Must stay declared before scope_, which is constructed from it and is destroyed first.
  std::shared_ptr<hvx::RecordingLogSink> sink_;
  hvx::ScopedLogSink scope_;
};

// A file that cannot be opened reads as an empty string, so a test that must tell the two apart
// has to check existence itself.
inline std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace prefs_test
