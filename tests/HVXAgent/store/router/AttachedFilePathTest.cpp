// The attached-file path checks: only absolute paths of plain components pass, and the name a
// file keeps is the last of them.
#include <gtest/gtest.h>

#include <string>

#include "HVXAgent/store/router/AttachedFilePath.h"

namespace {

using hvx::store::router::attachedFileAncestors;
using hvx::store::router::attachedFileName;
using hvx::store::router::attachedFilePathComponents;

TEST(AttachedFilePathTest, TakesOnlyAbsolutePathsOfPlainComponents) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"/home/me/photo.jpg", "photo.jpg"},
      {"/f", "f"},
      {"/a/..b/c.", "c."},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"relative/file", std::nullopt},
      {"/home/me/", std::nullopt},
      {"/home//me", std::nullopt},
      {"/home/./me", std::nullopt},
      {"/home/../etc/passwd", std::nullopt},
      {"/home/me/..", std::nullopt},
      {"/home/me/.", std::nullopt},
      {std::string("/home/me\0x", 10), std::nullopt},
      {"/" + std::string(256, 'n'), std::nullopt},
      {"/" + std::string(255, 'n'), std::string(255, 'n')},
      {"/" + std::string(4095, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(attachedFileName(c.path), c.name);
  }
}

TEST(AttachedFilePathTest, TheAncestorsRunFromTheRootToTheParent) {
  EXPECT_EQ(attachedFileAncestors(*attachedFilePathComponents("/a/b/c")), (std::vector<std::string>{"/", "/a", "/a/b"}));
  EXPECT_EQ(attachedFileAncestors(*attachedFilePathComponents("/c")), (std::vector<std::string>{"/"}));
}

}  // namespace
