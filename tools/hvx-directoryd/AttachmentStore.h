#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::directoryd {

// The attachment store of hvx-directoryd (docs/formats.md, "Attachment store"): each uploaded
// file kept whole under `<state>/attachments/<id>`, `<id>` 32 lower-case hexadecimal digits the
// store chose. Locked: safe from the HTTP server's threads.
class AttachmentStore {
 public:
  static constexpr size_t kMaxFileBytes = size_t{1} << 20;
  static constexpr size_t kIdLength = 32;

  // Makes (0700) the directory. Null with `error` set when it cannot.
  static std::unique_ptr<AttachmentStore> open(const std::filesystem::path& directory, std::string* error);

  struct Upload {
    int httpStatus = 200;
    hvx::ValueDictionary answer;  // "owner", "url", "signature-hex"; "error" when refused
  };
  // Keeps `bytes` for `owner` (the uploader's topic); `urlPrefix` is "http://127.0.0.1:<port>".
  Upload upload(const std::string& owner, const hvx::Data& bytes, const std::string& urlPrefix);
  // The file stored under `id`; none for an unknown or malformed id.
  std::optional<hvx::Data> download(const std::string& id) const;

  // Admin: while set, every upload is refused with 503 (a test's failed upload).
  void setRefusingUploads(bool refusing);
  size_t uploadCount() const;

  static bool isWellFormedId(const std::string& id);
  // The hexadecimal signature the store gives a file: SHA-256 of its bytes, lower case.
  static std::string signatureHex(const hvx::Data& bytes);

 private:
  explicit AttachmentStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  const std::filesystem::path directory_;
  mutable std::mutex mutex_;
  bool refusing_ = false;
  size_t uploads_ = 0;
};

}  // namespace hvx::directoryd
