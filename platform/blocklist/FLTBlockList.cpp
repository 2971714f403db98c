#include "platform/blocklist/FLTBlockList.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/files/BoundedFile.h"
#include "platform/files/FileChangeWatch.h"
#include "platform/log/QLLog.h"
#include "platform/paths/RootDirectory.h"
#include "platform/strings/AsciiCase.h"

namespace {

// A block list of people's handles stays far below this.
constexpr uint64_t kMaxBlockListBytes = uint64_t{1} << 20;

// Returns a view into the caller's text, so that text must outlive the result. Dropping '\r' lets
// lines that end in CRLF match.
std::string_view trimmed(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

// The list as last read. Every incoming message asks, and the file rarely changes: it is read
// again only when the watch of its directory says it may have changed (at every question where
// no watch can be kept), or when the root, and so the file, is another one.
class ReadBlockList {
 public:
  bool holds(std::string_view handle) {
    std::lock_guard lock(mutex_);
    const std::filesystem::path path = platform::blockListPath();
    if (path != path_ || !watch_) {
      path_ = path;
      watch_ = std::make_unique<platform::FileChangeWatch>(path);
    }
    if (watch_->mayHaveChanged()) text_ = read(path);
    return platform::blockListTextHoldsHandle(text_, handle);
  }

 private:
  // The file's text; empty (no handle) when it is missing or not usable.
  static std::string read(const std::filesystem::path& path) {
    platform::BoundedFileOptions options;
    options.maxBytes = kMaxBlockListBytes;
    const platform::BoundedFile file = platform::readBoundedFile(path, options);
    switch (file.status) {
      case platform::BoundedFile::Status::missing:
        return {};
      case platform::BoundedFile::Status::unreadable:
      case platform::BoundedFile::Status::tooLarge:
        QLWarn("Block list %@ not used: %@", path.string(), file.reason);
        return {};
      case platform::BoundedFile::Status::read:
        break;
    }
    return std::string(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  }

  std::mutex mutex_;
  std::filesystem::path path_;
  std::unique_ptr<platform::FileChangeWatch> watch_;
  std::string text_;
};

}  // namespace

std::shared_ptr<FLTItem> CreateFLTItemFromString(std::string_view handle) {
  return std::make_shared<FLTItem>(FLTItem{std::string(handle)});
}

bool FLTBlockListIsItemBlocked(const std::shared_ptr<FLTItem>& item) {
  if (!item || trimmed(item->handle).empty()) return false;
  // Never destroyed: a question may come from any thread until the process ends.
  static ReadBlockList* const list = new ReadBlockList;
  return list->holds(item->handle);
}

namespace platform {

std::filesystem::path blockListPath() { return RootDirectory::conf() / "blocklist.txt"; }

bool blockListTextHoldsHandle(std::string_view text, std::string_view handle) {
  const std::string_view wanted = trimmed(handle);
  if (wanted.empty()) return false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without a newline, end is npos and the line takes all the text that remains.
    const std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Tested after trimming, so an indented '#' also marks a comment.
    if (line.empty() || line.front() == '#') continue;
    if (hvx::asciiEqualIgnoringCase(line, wanted)) return true;
  }
  return false;
}

}  // namespace platform
