/*
 * Answers whether a handle is on the user's block list by scanning the list's text line by line.
 * FLTBlockListIsItemBlocked() reads the file under a size limit and hands the text to
 * blockListTextHoldsHandle(), which touches no file itself. A list that cannot be read blocks
 * nobody.
 */
#include "platform/blocklist/FLTBlockList.h"

#include <cstdint>

#include "platform/files/BoundedFile.h"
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

}  // namespace

std::shared_ptr<FLTItem> CreateFLTItemFromString(std::string_view handle) {
  return std::make_shared<FLTItem>(FLTItem{std::string(handle)});
}

bool FLTBlockListIsItemBlocked(const std::shared_ptr<FLTItem>& item) {
  // A blank handle is answered here, before the file is read.
  if (!item || trimmed(item->handle).empty()) return false;
  platform::BoundedFileOptions options;
  options.maxBytes = kMaxBlockListBytes;
  const platform::BoundedFile file = platform::readBoundedFile(platform::blockListPath(), options);
  switch (file.status) {
    case platform::BoundedFile::Status::missing:
      return false;
    case platform::BoundedFile::Status::unreadable:
    case platform::BoundedFile::Status::tooLarge:
      QLWarn("Block list %@ not used: %@", platform::blockListPath().string(), file.reason);
      return false;
    case platform::BoundedFile::Status::read:
      break;
  }
  const std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  return platform::blockListTextHoldsHandle(text, item->handle);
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
