// The vetting mail hvx-directoryd drops into a mail store: what the daemon's mail-store reader
// finds in it, and nothing written for an address or token that would forge a header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"
#include "tools/hvx-directoryd/VettingMailDrop.h"

namespace {

// Lists each direct entry, hidden files included, so a leftover temporary file would be counted.
// The directory has to exist, or the iterator throws.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) files.push_back(entry.path());
  return files;
}

TEST(VettingMailDropTest, WritesOneWholeMessageWithTheTokenAndNoTemporaryFile) {
  hvx::test::TemporaryDirectory directory("hvx-mail-drop");
  // The test does not create these nested directories; the drop has to.
  const std::filesystem::path mail = directory.path() / "Library" / "Mail";
  std::string error;
  ASSERT_TRUE(hvx::directoryd::dropVettingMail(mail, "alias@example.org", "0a1b2c", &error)) << error;
  const std::vector<std::filesystem::path> files = filesIn(mail);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".eml");
  // Binary mode keeps the CRLF line ends as written, which the searches below depend on.
  std::ifstream in(files[0], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // rfind with position 0 can match only at the start, so the message must begin with this header.
  EXPECT_EQ(text.rfind("From: Vexlo <id-vetting@vexlo.invalid>\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nTo: alias@example.org\r\n"), std::string::npos) << text;
  // The double CRLF shows that the token's header is the last one and that an empty line closes
  // the headers.
  EXPECT_NE(text.find("\r\nx-ks-vetting-token: 0a1b2c\r\n\r\n"), std::string::npos) << text;
}

TEST(VettingMailDropTest, ALineBreakInTheAddressOrTokenWritesNothing) {
  hvx::test::TemporaryDirectory directory("hvx-mail-drop");
  struct Case {
    const char* address;
    const char* token;
  };
  // The first address would add a token header of its own if written as given. The second case has
  // a bare line feed inside the token, so a check for CRLF pairs alone would miss it.
  for (const Case& c : {Case{"a@example.org\r\nx-ks-vetting-token: forged", "0a1b"}, Case{"a@example.org", "0a\n1b"}}) {
    std::string error;
    EXPECT_FALSE(hvx::directoryd::dropVettingMail(directory.path(), c.address, c.token, &error));
    EXPECT_FALSE(error.empty());
  }
  // Looks once after both cases: neither may leave even a partial file.
  EXPECT_TRUE(filesIn(directory.path()).empty());
}

}  // namespace
