/*
 * Splits an absolute path into checked components and derives the file name and the parent
 * directories from them. Both attachedFileName and callers of attachedFileAncestors rely on the
 * split having refused everything irregular first.
 */
#include "HVXAgent/store/router/AttachedFilePath.h"

namespace hvx::store::router {

std::optional<std::vector<std::string>> attachedFilePathComponents(std::string_view path) {
  // The size test comes first, so front() and back() never see an empty view; it also refuses a
  // bare "/".
  if (path.size() < 2 || path.size() > kAttachedFilePathMaximum || path.front() != '/' || path.back() == '/') {
    return std::nullopt;
  }
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> components;
  size_t start = 1;
  // For "/a/b" (size 4) start goes 1, 3, 5 and the loop ends after "b".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == ".." || component.size() > kAttachedFileNameMaximum) {
      return std::nullopt;
    }
    components.emplace_back(component);
    start = end + 1;
  }
  return components;
}

std::optional<std::string> attachedFileName(std::string_view path) {
  std::optional<std::vector<std::string>> components = attachedFilePathComponents(path);
  if (!components) return std::nullopt;
  return components->back();
}

std::vector<std::string> attachedFileAncestors(const std::vector<std::string>& components) {
  std::vector<std::string> ancestors{"/"};
  std::string prefix;
  // Writing the bound as i + 1 keeps an empty list from underflowing and leaves out the file name.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    prefix += "/" + components[i];
    ancestors.push_back(prefix);
  }
  return ancestors;
}

}  // namespace hvx::store::router
