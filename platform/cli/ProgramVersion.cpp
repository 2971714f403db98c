/*
 * Hands out the version, commit and tree that the build defines as macros, and joins them into two
 * lines that both end in a newline.
 */
#include "platform/cli/ProgramVersion.h"

#include "platform/cli/BuildCommit.h"  // made at build time: HVX_BUILD_COMMIT

namespace platform {

std::string_view projectVersion() { return HVX_PROJECT_VERSION; }

std::string_view buildCommit() { return HVX_BUILD_COMMIT; }

std::string_view buildTree() { return HVX_BUILD_TREE; }

std::string programVersionText(std::string_view program) {
  return std::string(program) + " " + std::string(projectVersion()) + "\nbuild " + std::string(buildCommit()) + " (" +
         std::string(buildTree()) + ")\n";
}

}  // namespace platform
