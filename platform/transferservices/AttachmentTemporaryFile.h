#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform {

// One file of encrypted attachment data waiting for its upload: made with mkstemp (O_EXCL, mode
// 0600) in a private directory, so no other user can guess, replace or read it. The directory
// is made 0700 when missing and refused when it is not a directory of this user closed to
// everyone else. The file goes when remove() is called or the object is destroyed, on every
// path. Any thread; one object is used by one thread at a time.
class AttachmentTemporaryFile {
 public:
  // The default directory: <root>/state/attachments (docs/formats.md, "Attachment transfer").
  static std::filesystem::path defaultDirectory();

  // Writes `bytes` into a new file "attachment-XXXXXX" of `directory` and fsyncs it. Null with
  // `error` set ("Failed to create temporary directory: ..." or "Failed to write wrapped
  // data: ..."), and nothing left behind, when it cannot.
  static std::unique_ptr<AttachmentTemporaryFile> write(const std::filesystem::path& directory,
                                                        std::span<const uint8_t> bytes, std::string* error);
  ~AttachmentTemporaryFile();
  AttachmentTemporaryFile(const AttachmentTemporaryFile&) = delete;
  AttachmentTemporaryFile& operator=(const AttachmentTemporaryFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Removes the file; none on success (also when it was removed before), else why not.
  std::optional<std::string> remove();

 private:
  explicit AttachmentTemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool removed_ = false;
};

}  // namespace platform
