/*
 * Checks how a root directory is chosen from arguments and environment, and how its subdirectories
 * are made on disk. The choice is tested without the real environment: resolve gets an argument
 * list and a lookup function over a map. The layout tests set a current root inside a temporary
 * directory, let ensureLayout build under it, and clear it at the end, since that root is shared
 * state that outlives a test.
 */
#include "platform/paths/RootDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "tests/support/TemporaryDirectory.h"

using platform::RootDirectory;

namespace {

struct ResolveCase {
  // Becomes part of the test's name, so it must be unique in the table and hold just letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> env;
  const char* expectedRoot;  // nullptr: an error is expected
  std::vector<std::string> expectedRest;
};

RootDirectory::EnvironmentLookup lookupIn(const std::map<std::string, std::string>& env) {
  // Captures a copy of the map, so the lookup does not depend on how long the caller's map lives.
  // A variable set to "" is returned as "", which differs from an unset one.
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

class RootResolution : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(RootResolution, PicksTheRightPlace) {
  const ResolveCase& c = GetParam();
  RootDirectory::Resolution r = RootDirectory::resolve(c.arguments, lookupIn(c.env));
  if (!c.expectedRoot) {
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(r.root.empty());
    return;
  }
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.root, std::filesystem::path(c.expectedRoot));
  EXPECT_EQ(r.rest, c.expectedRest);
}

// The cases fix an order: --root wins over HALVIX_ROOT, and both HALVIX_ROOT and XDG_DATA_HOME win
// over HOME. With XDG_DATA_HOME=/xdg and HOME=/home/u the root is /xdg/halvix. An empty
// HALVIX_ROOT counts as unset, but an empty or missing --root value is an error even when HOME is
// set.
INSTANTIATE_TEST_SUITE_P(
    Cases, RootResolution,
    ::testing::Values(
        ResolveCase{"flag_with_value", {"--root", "/a/b"}, {{"HALVIX_ROOT", "/env"}}, "/a/b", {}},
        ResolveCase{"flag_equals", {"--root=/a/b/", "x"}, {}, "/a/b/", {"x"}},
        ResolveCase{"flag_normalised", {"--root", "/a/./c/../b"}, {}, "/a/b", {}},
        ResolveCase{"env_root", {"setup"}, {{"HALVIX_ROOT", "/env"}, {"HOME", "/home/u"}}, "/env", {"setup"}},
        ResolveCase{"empty_env_root_skipped", {}, {{"HALVIX_ROOT", ""}, {"XDG_DATA_HOME", "/xdg"}}, "/xdg/halvix", {}},
        ResolveCase{"xdg", {}, {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/halvix", {}},
        ResolveCase{"home", {}, {{"HOME", "/home/u"}}, "/home/u/.local/share/halvix", {}},
        ResolveCase{"nothing", {}, {}, nullptr, {}},
        ResolveCase{"flag_without_value", {"--root"}, {{"HOME", "/h"}}, nullptr, {}},
        ResolveCase{"flag_empty", {"--root="}, {{"HOME", "/h"}}, nullptr, {}},
        ResolveCase{"flag_twice", {"--root", "/a", "--root", "/b"}, {}, nullptr, {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(RootDirectory, RelativeRootBecomesAbsolute) {
  RootDirectory::Resolution r = RootDirectory::resolve({"--root", "rel/dir"}, lookupIn({}));
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.root.is_absolute());
  EXPECT_EQ(r.root.filename(), "dir");
}

TEST(RootDirectory, LayoutIsCreatedPrivateAndLeavesConfAlone) {
  hvx::test::TemporaryDirectory directory("hvx-root");
  ASSERT_FALSE(directory.path().empty());
  std::filesystem::path root = directory.path() / "nested" / "root";
  // Makes just the parent, so ensureLayout has to create the root itself.
  std::filesystem::create_directories(root.parent_path());
  RootDirectory::setCurrent(root);
  std::string error;
  ASSERT_TRUE(RootDirectory::ensureLayout(&error)) << error;
  for (const auto& dir : {RootDirectory::run(), RootDirectory::prefs(), RootDirectory::state(),
                          RootDirectory::library()}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masks off the file type bits, leaving 0700: access for the owner and nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_FALSE(std::filesystem::exists(RootDirectory::conf()));
  EXPECT_EQ(RootDirectory::library(), root / "Library" / "Halvix");
  EXPECT_TRUE(RootDirectory::ensureLayout(&error)) << "a second call finds everything present";
  RootDirectory::setCurrent({});
}

TEST(RootDirectory, LayoutFailsWhenAFileSitsInTheWay) {
  hvx::test::TemporaryDirectory directory("hvx-root");
  ASSERT_FALSE(directory.path().empty());
  const std::filesystem::path& root = directory.path();
  // Puts a regular file at the path where the run directory belongs, so that making the directory
  // fails.
  FILE* f = fopen((root / "run").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  RootDirectory::setCurrent(root);
  std::string error;
  EXPECT_FALSE(RootDirectory::ensureLayout(&error));
  EXPECT_NE(error.find("run"), std::string::npos);
  RootDirectory::setCurrent({});
}

}  // namespace
