#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The checks on the path of a file a client attaches to a message (docs/formats.md, "Outgoing
// router"). The path comes from the client: only an absolute path of plain components is taken,
// so nothing the client writes can make the daemon walk elsewhere than the text says. Pure; any
// thread.
namespace hvx::store::router {

inline constexpr size_t kAttachedFilePathMaximum = 4095;
inline constexpr size_t kAttachedFileNameMaximum = 255;

// The path split into its components when it is absolute, at most kAttachedFilePathMaximum
// bytes, holds no NUL, does not end in "/", and no component is empty (a doubled "/"), "." or
// ".." or longer than kAttachedFileNameMaximum. None otherwise.
std::optional<std::vector<std::string>> attachedFilePathComponents(std::string_view path);

// The last component of such a path: the name the file keeps in the message's file area.
std::optional<std::string> attachedFileName(std::string_view path);

// The directories from "/" down to the file's parent ("/", "/a", "/a/b" for "/a/b/c").
std::vector<std::string> attachedFileAncestors(const std::vector<std::string>& components);

}  // namespace hvx::store::router
