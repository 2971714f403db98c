// A file a client attaches to a message: taken into the message's file area only as a passed
// descriptor or by a path the sender may read, never through a symbolic link; the original
// stays where it was whenever the message fails with code 22.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "HVXAgent/store/store/MessageFilesDirectory.h"
#include "RouterFixture.h"
#include "platform/foundation/HVXMessageKeys.h"

namespace router_test {
namespace {

namespace fs = std::filesystem;
using hvx::store::router::AttachedFileAccess;

class AttachedFileTest : public RouterFixture {
 public:
  void SetUp() override {
    RouterFixture::SetUp();
    outside_ = root_.path() / "client";
    fs::create_directories(outside_);
  }

  fs::path writeSource(const std::string& name, const std::string& text = "attached bytes") {
    const fs::path file = outside_ / name;
    std::ofstream(file) << text;
    return file;
  }

  static Params withFile(const std::string& path) {
    Params p = parameters(300);
    removeData(*p);
    p->setMessage(hvx::ValueDictionary{{std::string(HVXMessageResourceTransferURLKey), hvx::Value(path)}});
    return p;
  }

  AttachedFileAccess peer() const { return {.descriptor = nullptr, .peerUID = ::getuid(), .peerGID = ::getgid()}; }

  static std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path outside_;
};

TEST_F(AttachedFileTest, AFileTheSenderMayReadIsMovedIntoTheMessagesFileArea) {
  const fs::path source = writeSource("photo.jpg");
  route(withFile(source.string()), context(), peer());
  const fs::path copy = *hvx::store::messageFilesDirectory("message-1") / "photo.jpg";
  EXPECT_EQ(readAll(copy), "attached bytes");
  EXPECT_FALSE(fs::exists(source));
  const std::vector<HVXSendParameters> rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0].message()->find(HVXMessageResourceTransferURLKey)->stringValue(), copy.string());
}

TEST_F(AttachedFileTest, APassedDescriptorIsCopiedAndTheClientsFileLeftAlone) {
  const fs::path source = writeSource("clip.mov", "from a descriptor");
  AttachedFileAccess access;
  access.descriptor = std::make_shared<hvx::UniqueFd>(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  // The descriptor alone is enough: no credentials are needed.
  route(withFile(source.string()), context(), access);
  EXPECT_EQ(readAll(*hvx::store::messageFilesDirectory("message-1") / "clip.mov"), "from a descriptor");
  EXPECT_TRUE(fs::exists(source));
  EXPECT_EQ(calls_.front().code, 11);
}

TEST_F(AttachedFileTest, ARefusedFileFailsWith22AndStaysWhereItWas) {
  struct Case {
    const char* name;
    std::function<std::string(AttachedFileTest&)> prepare;  // gives the path the client names
    std::function<AttachedFileAccess(const AttachedFileTest&)> access;
  };
  const auto sameName = [](AttachedFileTest& t) {
    const fs::path source = t.writeSource("taken.txt");
    const fs::path area = *hvx::store::messageFilesDirectory("message-1");
    fs::create_directories(area);
    std::ofstream(area / "taken.txt") << "already here";
    return source.string();
  };
  const std::vector<Case> cases = {
      {"the name exists in the file area", sameName, [](const AttachedFileTest& t) { return t.peer(); }},
      {"a symbolic link at the end",
       [](AttachedFileTest& t) {
         const fs::path target = t.writeSource("secret.txt");
         fs::create_symlink(target, t.outside_ / "link.txt");
         return (t.outside_ / "link.txt").string();
       },
       [](const AttachedFileTest& t) { return t.peer(); }},
      {"a file the sender may not read",
       [](AttachedFileTest& t) {
         const fs::path file = t.writeSource("private.txt");
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
         return file.string();
       },
       [](const AttachedFileTest&) {
         return AttachedFileAccess{.descriptor = nullptr, .peerUID = ::getuid() + 4242, .peerGID = ::getgid() + 4242};
       }},
      {"no descriptor and no credentials", [](AttachedFileTest& t) { return t.writeSource("plain.txt").string(); },
       [](const AttachedFileTest&) { return AttachedFileAccess{}; }},
      {"a dot-dot component", [](AttachedFileTest& t) {
         t.writeSource("up.txt");
         return (t.outside_ / ".." / "client" / "up.txt").string();
       },
       [](const AttachedFileTest& t) { return t.peer(); }},
      {"a relative path", [](AttachedFileTest& t) {
         t.writeSource("relative.txt");
         return std::string("client/relative.txt");
       },
       [](const AttachedFileTest& t) { return t.peer(); }},
      {"a directory", [](AttachedFileTest& t) {
         fs::create_directories(t.outside_ / "folder");
         return (t.outside_ / "folder").string();
       },
       [](const AttachedFileTest& t) { return t.peer(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    const std::string path = c.prepare(*this);
    const bool existedBefore = fs::exists(fs::symlink_status(path));
    route(withFile(path), context(), c.access(*this));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].code, 22);
    EXPECT_EQ(calls_[0].errorCode, 22);
    EXPECT_TRUE(calls_[0].lastCall);
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), existedBefore);
    EXPECT_EQ(rows(kHVXDataProtectionClassD), 0);
    hvx::store::removeMessageFilesDirectory("message-1");
  }
}

TEST_F(AttachedFileTest, AnIdentifierThatIsNoPlainNameCreatesNothing) {
  for (const char* identifier : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(identifier);
    calls_.clear();
    const fs::path source = writeSource("note.txt");
    Params p = withFile(source.string());
    p->setIdentifier(std::string(identifier));
    route(p, context(), peer());
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].code, 22);
    EXPECT_TRUE(fs::exists(source));
  }
}

}  // namespace
}  // namespace router_test
