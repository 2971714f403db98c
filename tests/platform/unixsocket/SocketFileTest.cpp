/*
 * Binds Unix sockets in a temporary directory and checks who may take over a socket's name.
 * DirectorySocketAddress names a socket by directory and file name and reports a reason when it
 * cannot be used. SocketFile::bindReplacingStale() uses that address to bind, replacing a file
 * left by a dead socket but leaving a live listener or an ordinary file alone. SocketFile::at()
 * remembers which file is at the address, so that a later removal touches that file and not a
 * successor.
 */
#include "platform/unixsocket/SocketFile.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/unixsocket/DirectorySocketAddress.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::DirectorySocketAddress;
using platform::SocketFile;

hvx::UniqueFd streamSocket() { return hvx::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// Looks at the name itself without following a link; a missing path counts as no socket file.
bool isSocketFile(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

class SocketFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(directory_.path().empty()); }

  const std::filesystem::path& directory() const { return directory_.path(); }

  hvx::test::TemporaryDirectory directory_{"hvx-unixsocket"};
};

struct NameCase {
  const char* name;
  std::string socketName;
};

// GoogleTest finds this by its name and the argument's type, and prints the case's name instead of
// the bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class UnusableSocketName : public SocketFileTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(UnusableSocketName, GivesAnInvalidAddressWithAReason) {
  DirectorySocketAddress address(directory(), GetParam().socketName);
  EXPECT_FALSE(address.valid());
  EXPECT_NE(address.error().find("not usable"), std::string::npos) << address.error();
}

// The longest name fills sun_path completely and so leaves no room for the terminating NUL. The
// case names use underscores because GoogleTest allows only letters, digits and underscores in
// them.
INSTANTIATE_TEST_SUITE_P(Cases, UnusableSocketName,
                         ::testing::Values(NameCase{"empty", ""}, NameCase{"with_a_slash", "a/b.sock"},
                                           NameCase{"longer_than_sun_path", std::string(sizeof(sockaddr_un::sun_path), 'n')}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(SocketFileTest, AMissingDirectoryGivesAnInvalidAddress) {
  DirectorySocketAddress address(directory() / "absent", "x.sock");
  EXPECT_FALSE(address.valid());
  EXPECT_NE(address.error().find("cannot open"), std::string::npos) << address.error();
}

TEST_F(SocketFileTest, BindsAndConnectsUnderADirectoryLongerThanASocketPath) {
  // Each part stays below the usual limit of 255 bytes for one file name, while the whole path is
  // longer than sun_path. Binding and connecting therefore cannot work by putting the full path
  // into the address.
  const std::filesystem::path deep = directory() / std::string(120, 'd') / std::string(120, 'e');
  std::filesystem::create_directories(deep);
  ASSERT_GT(deep.string().size(), sizeof(sockaddr_un::sun_path));
  DirectorySocketAddress address(deep, "long.sock");
  ASSERT_TRUE(address.valid()) << address.error();
  hvx::UniqueFd listener = streamSocket();
  ASSERT_EQ(SocketFile::bindReplacingStale(listener.get(), address), SocketFile::BindResult::bound);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_TRUE(isSocketFile(deep / "long.sock"));
  hvx::UniqueFd client = streamSocket();
  // The same address object serves both sides. Nobody accepts the connection; it completes because
  // the listener's backlog has room for it.
  EXPECT_EQ(::connect(client.get(), address.address(), address.length()), 0);
}

TEST_F(SocketFileTest, ADeadSocketFileIsReplaced) {
  DirectorySocketAddress address(directory(), "stale.sock");
  {
    hvx::UniqueFd stale = streamSocket();  // bound, then closed without removing the file
    // Plain bind(), since a fresh name needs no replacing. Closing the descriptor at the end of
    // the scope does not remove the file, which is how a stale one comes about.
    ASSERT_EQ(::bind(stale.get(), address.address(), address.length()), 0);
  }
  // Remembers the old file before the replacement, to try removing it by this memory afterwards.
  const std::optional<SocketFile> before = SocketFile::at(address);
  ASSERT_TRUE(before);
  // A second name keeps the old inode in use, so the new file cannot get its number.
  ASSERT_EQ(::link((directory() / "stale.sock").c_str(), (directory() / "old.sock").c_str()), 0);
  hvx::UniqueFd listener = streamSocket();
  EXPECT_EQ(SocketFile::bindReplacingStale(listener.get(), address), SocketFile::BindResult::bound);
  // The old file is gone: removing "it" must leave the new one in place.
  before->removeIfStillAt(address);
  EXPECT_TRUE(isSocketFile(directory() / "stale.sock"));
}

TEST_F(SocketFileTest, ALiveListenerKeepsItsName) {
  DirectorySocketAddress address(directory(), "live.sock");
  hvx::UniqueFd first = streamSocket();
  ASSERT_EQ(SocketFile::bindReplacingStale(first.get(), address), SocketFile::BindResult::bound);
  ASSERT_EQ(::listen(first.get(), 8), 0);  // room for the probes and the client below
  EXPECT_TRUE(SocketFile::someoneListens(address));

  hvx::UniqueFd second = streamSocket();
  // The name belongs to a socket that answers, so the second bind must give up and leave the file
  // as it is.
  EXPECT_EQ(SocketFile::bindReplacingStale(second.get(), address), SocketFile::BindResult::answered);
  hvx::UniqueFd client = streamSocket();
  EXPECT_EQ(::connect(client.get(), address.address(), address.length()), 0) << "the first listener still answers";
}

TEST_F(SocketFileTest, AFileThatIsNotASocketIsNeverRemoved) {
  hvx::test::writeFile(directory() / "taken.sock", hvx::test::bytesOf("keep me"));
  DirectorySocketAddress address(directory(), "taken.sock");
  // Nobody listens on an ordinary file either, so a missing answer alone must not be enough to
  // delete what is there. The contents are compared at the end to show that the file was not
  // replaced or emptied.
  EXPECT_FALSE(SocketFile::someoneListens(address));
  hvx::UniqueFd listener = streamSocket();
  EXPECT_EQ(SocketFile::bindReplacingStale(listener.get(), address), SocketFile::BindResult::replaceFailed);
  EXPECT_EQ(hvx::test::readFile(directory() / "taken.sock"), hvx::test::bytesOf("keep me"));
}

TEST_F(SocketFileTest, RemovesTheFileItBound) {
  DirectorySocketAddress address(directory(), "own.sock");
  {
    hvx::UniqueFd listener = streamSocket();
    ASSERT_EQ(SocketFile::bindReplacingStale(listener.get(), address), SocketFile::BindResult::bound);
    // Taken right after binding, while the file at the address is certainly the listener's own.
    const std::optional<SocketFile> own = SocketFile::at(address);
    ASSERT_TRUE(own);
    own->removeIfStillAt(address);
    // The listener is still open here: removing the name does not depend on closing the socket
    // first.
    EXPECT_FALSE(std::filesystem::exists(directory() / "own.sock"));
  }
  // With the file gone, at() gives an empty optional, not an error.
  EXPECT_FALSE(SocketFile::at(address));
}

}  // namespace
