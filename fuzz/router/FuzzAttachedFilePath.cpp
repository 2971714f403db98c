// Arbitrary bytes as the path a client gives for a file it attaches to a message. A path that
// passes is exactly "/" joined with its components, each a plain name (no "/", NUL, "." or
// ".."), and its ancestors run from "/" to its parent; the file's name is its last component.
#include <cstdlib>
#include <string>
#include <string_view>

#include "HVXAgent/store/router/AttachedFilePath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto components = hvx::store::router::attachedFilePathComponents(path);
  const auto name = hvx::store::router::attachedFileName(path);
  if (!components) {
    if (name) std::abort();
    return 0;
  }
  if (components->empty() || !name || *name != components->back()) std::abort();
  std::string joined;
  for (const std::string& component : *components) {
    if (component.empty() || component == "." || component == ".." ||
        component.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
        component.size() > hvx::store::router::kAttachedFileNameMaximum) {
      std::abort();
    }
    joined += "/" + component;
  }
  if (joined != path) std::abort();
  const auto ancestors = hvx::store::router::attachedFileAncestors(*components);
  if (ancestors.size() != components->size() || ancestors.front() != "/") std::abort();
  return 0;
}
