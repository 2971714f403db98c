/*
 * Lists a directory, sorts the paths of its regular files and loads each as a property list. A
 * problem with the directory gives up the whole read, while a problem with one file costs only
 * that file.
 */
#include "platform/services/ServiceDefinitionDirectory.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files/PropertyListFile.h"
#include "platform/log/QLLog.h"

namespace hvx {
namespace {

void skipFile(const std::filesystem::path& file, std::string_view reason) {
  QLWarn("Skipping service definition file %@: %@", file.string(), reason);
}

}  // namespace

std::optional<std::vector<ValueDictionary>> ServiceDefinitionDirectory::read(const std::filesystem::path& directory) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(directory, error);
  // Tested before the error code, because a missing path may set that code too and must not cause
  // a warning.
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (error || status.type() != std::filesystem::file_type::directory) {
    QLWarn("Service definitions at %@ are not a readable directory, using the built-in set", directory.string());
    return std::nullopt;
  }

  std::vector<std::filesystem::path> files;
  std::filesystem::directory_iterator it(directory, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::filesystem::path& path = it->path();
    if (path.filename().string().starts_with(".")) continue;
    // A separate error code keeps a file that cannot be examined from ending the loop over the
    // directory.
    std::error_code typeError;
    if (!std::filesystem::is_regular_file(path, typeError)) continue;  // follows links
    files.push_back(path);
  }
  // A failed increment also ends the loop, so this check tells a complete listing from a broken
  // one; a partial list is dropped.
  if (error) {
    QLWarn("Service definitions at %@ cannot be listed (%@), using the built-in set", directory.string(),
           error.message());
    return std::nullopt;
  }
  // Directory iteration has no defined order, so sorting is what makes the result repeatable.
  std::sort(files.begin(), files.end());

  std::vector<ValueDictionary> definitions;
  for (const std::filesystem::path& file : files) {
    platform::PropertyListFile::Result definition = platform::PropertyListFile::read(file);
    if (definition.status == platform::PropertyListFile::Status::loaded) {
      definitions.push_back(std::move(definition.dictionary));
    } else {
      skipFile(file, definition.status == platform::PropertyListFile::Status::missing ? "removed while it was read"
                                                                                      : definition.reason);
    }
  }
  return definitions;
}

}  // namespace hvx
