#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

// The user's block list of handles. On this host it is the file conf/blocklist.txt under the
// root: one handle per line, surrounding blanks ignored, empty lines and lines starting with '#'
// skipped, handles compared ignoring ASCII case (docs/formats.md, "Block list"). A missing file
// is an empty list; an unreadable or oversized one is logged and counts as empty. The file is
// read again only when a watch of its directory says it may have changed, which an edit, a
// removal or a new file does before the next question. Any thread.
struct FLTItem {
  std::string handle;
};

// The filter item of one handle (as it stands; the caller strips prefixes).
std::shared_ptr<FLTItem> CreateFLTItemFromString(std::string_view handle);

// True when the list holds the item's handle. A null or empty item is never blocked.
bool FLTBlockListIsItemBlocked(const std::shared_ptr<FLTItem>& item);

namespace platform {

// The file the block list is read from.
std::filesystem::path blockListPath();

// The question on the text of a list (the file's parsing, for tests and fuzzing). Pure.
bool blockListTextHoldsHandle(std::string_view text, std::string_view handle);

}  // namespace platform
