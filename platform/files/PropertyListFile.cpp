/*
 * Chains a bounded file read and a dictionary decode into one three-way result. The size limit
 * applies to both steps, and the reason of whichever step fails is passed on.
 */
#include "platform/files/PropertyListFile.h"

#include "platform/files/BoundedFile.h"
#include "platform/plist/PlistDictionaryDecoder.h"

namespace platform {

PropertyListFile::Result PropertyListFile::read(const std::filesystem::path& path) { return read(path, Options()); }

PropertyListFile::Result PropertyListFile::read(const std::filesystem::path& path, const Options& options) {
  BoundedFileOptions fileOptions;
  fileOptions.maxBytes = options.maxBytes;
  fileOptions.followSymlinks = options.followSymlinks;
  fileOptions.check = options.check;
  BoundedFile file = readBoundedFile(path, fileOptions);
  Result result;
  // Filled before the status tests, so a refused file that could be opened still reports its stat
  // data.
  if (file.opened) result.info = file.info;
  if (file.status == BoundedFile::Status::missing) return result;
  // From here each early return is a refusal and only has to add its reason; success overwrites
  // the status at the end.
  result.status = Status::refused;
  if (file.status != BoundedFile::Status::read) {
    result.reason = std::move(file.reason);
    return result;
  }
  hvx::PlistDictionaryResult decoded = hvx::decodePlistDictionary(file.bytes, options.maxBytes, options.limits);
  if (!decoded) {
    result.reason = std::move(decoded.error);
    return result;
  }
  result.status = Status::loaded;
  result.dictionary = std::move(*decoded.dictionary);
  return result;
}

}  // namespace platform
