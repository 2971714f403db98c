/*
 * Keeps uploaded files on disk under random names and returns them by name. One mutex covers the
 * refusal switch, the counter and the file access, so uploads and downloads run one at a time.
 * There is no index besides the directory itself: a file from an earlier run can still be
 * downloaded, while the upload count starts again at zero.
 */
#include "tools/hvx-directoryd/AttachmentStore.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/crypto/Digest.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/files/DurableFile.h"

namespace hvx::directoryd {

std::unique_ptr<AttachmentStore> AttachmentStore::open(const std::filesystem::path& directory, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  // The mode is set on a directory that already existed as well, and a failure there also stops
  // the opening.
  if (ec || ::chmod(directory.c_str(), 0700) != 0) {
    *error = "cannot make the attachment directory " + directory.string();
    return nullptr;
  }
  return std::unique_ptr<AttachmentStore>(new AttachmentStore(directory));
}

// Guards the path built in download: with exactly 32 characters from 0-9 and a-f, an id cannot
// name another directory.
bool AttachmentStore::isWellFormedId(const std::string& id) {
  if (id.size() != kIdLength) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string AttachmentStore::signatureHex(const hvx::Data& bytes) {
  hvx::crypto::CryptoResult<hvx::crypto::Bytes> digest = hvx::crypto::sha256(bytes);
  // An empty string means the digest failed; upload tests for it before it writes anything.
  return digest ? hvx::crypto::hexString(*digest) : std::string();
}

AttachmentStore::Upload AttachmentStore::upload(const std::string& owner, const hvx::Data& bytes,
                                                const std::string& urlPrefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refusal and size are settled before random bytes or disk are used. A file of exactly 1048576
  // bytes is accepted; one byte more gives 413.
  if (refusing_) return {503, hvx::ValueDictionary{{"error", "uploads are refused"}}};
  if (bytes.size() > kMaxFileBytes) return {413, hvx::ValueDictionary{{"error", "the file is too large"}}};
  hvx::crypto::CryptoResult<hvx::crypto::Bytes> random = hvx::crypto::secureRandomBytes(kIdLength / 2);
  // Each byte becomes two digits, so 16 bytes give the 32 that isWellFormedId asks for.
  const std::string signature = signatureHex(bytes);
  if (!random || signature.empty()) return {500, hvx::ValueDictionary{{"error", "no random id"}}};
  const std::string id = hvx::crypto::hexString(*random);
  platform::DurableWriteOptions options;
  options.mode = 0600;
  if (!platform::writeFileDurably(directory_ / id, bytes, options)) {
    return {500, hvx::ValueDictionary{{"error", "the file cannot be stored"}}};
  }
  // Counts stored files only; a refused or failed upload has returned before this.
  ++uploads_;
  return {200, hvx::ValueDictionary{{"owner", owner},
                                    {"url", urlPrefix + "/attachments/" + id},
                                    {"signature-hex", signature}}};
}

std::optional<hvx::Data> AttachmentStore::download(const std::string& id) const {
  if (!isWellFormedId(id)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  std::ifstream in(directory_ / id, std::ios::binary);
  if (!in) return std::nullopt;
  hvx::Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes;
}

void AttachmentStore::setRefusingUploads(bool refusing) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusing_ = refusing;
}

size_t AttachmentStore::uploadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_;
}

}  // namespace hvx::directoryd
