#pragma once

#include <string>
#include <string_view>

namespace platform {

// The release of the tree ("0.1.0", the project's version) and the build it came from: the
// commit the tree was built at (with "-modified" when it had changes nobody committed, "unknown"
// outside a checkout) and the build tree.
std::string_view projectVersion();
std::string_view buildCommit();
std::string_view buildTree();

// What --version prints: "<program> <version>\nbuild <commit> (<tree>)\n".
std::string programVersionText(std::string_view program);

}  // namespace platform
