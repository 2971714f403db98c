/*
 * Puts each listed manual page through two formatters and fails on any warning they print. ManPage
 * is parameterized by the page's file name, which both tests resolve against docs/man in the
 * source tree. One test has groff format the page and expects silence; the other reads it with man
 * and also looks for the main section headings. A tool that programOnPath does not find leads to a
 * skip, not a failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramOnPath.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::ChildProcess;

const std::filesystem::path kPages = std::filesystem::path(HVX_SOURCE_DIR) / "docs" / "man";

class ManPage : public ::testing::TestWithParam<const char*> {};

// groff in its strictest mode finds nothing to warn about.
TEST_P(ManPage, RendersWithoutAWarning) {
  const std::optional<std::string> groff = hvx::test::programOnPath("groff");
  if (!groff) GTEST_SKIP() << "groff is not installed (scripts/setup installs groff-base): the pages were not rendered";
  const std::string page = (kPages / GetParam()).string();
  // With -z groff discards the formatted page, so output() can be compared with the empty string:
  // what is left is diagnostics, and -ww turns all warnings on.
  ChildProcess render({*groff, "-ww", "-z", "-man", page}, ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(render.started());
  EXPECT_EQ(render.waitForExitCode(), 0) << render.output();
  EXPECT_EQ(render.output(), "") << page;
}

// What a reader gets from "man -l": the page, and no warning from the formatter.
TEST_P(ManPage, ReadsWithManWithoutAWarning) {
  const std::optional<std::string> man = hvx::test::programOnPath("man");
  if (!man) GTEST_SKIP() << "man is not installed: the pages were not read with man -l";
  hvx::test::TemporaryDirectory scratch("hvx-man-page");
  const std::filesystem::path errors = scratch.path() / "stderr";
  const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + scratch.path().string(), "MANWIDTH=80",
                                                "LC_ALL=C.UTF-8"};
  // Errors go to their own file so that output() holds the page text alone.
  ChildProcess read({*man, "--warnings=w", "-l", "-P", "cat", (kPages / GetParam()).string()},
                    ChildProcess::Options{.environment = &environment, .errorsTo = errors.c_str()});
  ASSERT_TRUE(read.started());
  EXPECT_EQ(read.waitForExitCode(), 0);
  std::ifstream in(errors);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "");
  // The newlines on both sides mean a heading counts only when it fills a whole line from the left
  // margin, not when the word turns up in running text.
  for (const char* heading : {"NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS"}) {
    EXPECT_NE(read.output().find("\n" + std::string(heading) + "\n"), std::string::npos) << heading << read.output();
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPage, ::testing::Values("halvixd.8", "hvxctl.1", "HVXRemoteURLConnectionAgent.8", "HVXCredentialsAgent.8", "hvx-launchd.1"), [](const auto& testInfo) {
  std::string name = testInfo.param;
  // GoogleTest accepts only letters, digits and underscores in parameter names, so "hvx-launchd.1"
  // becomes "hvx_launchd_1".
  for (char& c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  return name;
});

}  // namespace
