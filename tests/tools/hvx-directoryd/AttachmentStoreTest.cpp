/*
 * Uploads, downloads and refusals run against a store opened on a fresh temporary directory for
 * each test. The tests compare what the store answers with what lies on disk: file names,
 * permissions, and an empty directory after refusals. An upload answers with a URL whose last
 * segment is both the id for download and the file's name.
 */
#include "tools/hvx-directoryd/AttachmentStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::directoryd::AttachmentStore;

class AttachmentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    store_ = AttachmentStore::open(scratch_.path() / "attachments", &error);
    ASSERT_TRUE(store_) << error;
  }

  // A missing or non-string value reads as empty, so a comparison fails instead of dereferencing
  // null.
  static std::string text(const hvx::Value* value) {
    return value && value->stringValue() ? *value->stringValue() : std::string();
  }

  hvx::test::TemporaryDirectory scratch_{"hvx-attachment-store"};
  std::unique_ptr<AttachmentStore> store_;
};

TEST_F(AttachmentStoreTest, EachUploadGetsAFreshIdUnderWhichItsBytesAreKept) {
  // The zero byte in the middle would cut the data short if it were handled as a C string.
  const hvx::Data bytes{'a', 0, 'b'};
  AttachmentStore::Upload first = store_->upload("topic", bytes, "http://127.0.0.1:9");
  AttachmentStore::Upload second = store_->upload("topic", bytes, "http://127.0.0.1:9");
  ASSERT_EQ(first.httpStatus, 200);
  const std::string url = text(first.answer.find("url"));
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:9/attachments/")) << url;
  const std::string id = url.substr(url.rfind('/') + 1);
  EXPECT_TRUE(AttachmentStore::isWellFormedId(id));
  EXPECT_NE(text(second.answer.find("url")), url);
  EXPECT_EQ(text(first.answer.find("owner")), "topic");
  EXPECT_EQ(text(first.answer.find("signature-hex")), AttachmentStore::signatureHex(bytes));
  EXPECT_EQ(AttachmentStore::signatureHex(bytes).size(), 64u);
  EXPECT_EQ(store_->download(id), bytes);
  EXPECT_EQ(store_->uploadCount(), 2u);

  struct stat info {};
  ASSERT_EQ(::stat((scratch_.path() / "attachments").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);
  ASSERT_EQ(::stat((scratch_.path() / "attachments" / id).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(AttachmentStoreTest, IdsThatCouldNameAnotherFileAreNeverRead) {
  // The slash case has the full 32 characters, so a length check alone would let it through. The
  // last id is 32 lower-case letters, but nothing was uploaded under it.
  for (const std::string& id : std::vector<std::string>{"", "../directory.plist", std::string(32, 'A'), std::string(31, 'a') + "/",
                               std::string(33, 'a'), std::string(32, 'a')}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(store_->download(id));
  }
}

TEST_F(AttachmentStoreTest, RefusedAndOversizedUploadsKeepNothing) {
  store_->setRefusingUploads(true);
  EXPECT_EQ(store_->upload("topic", {1}, "http://h").httpStatus, 503);
  store_->setRefusingUploads(false);
  // One byte over the limit, with refusal switched off again so that only the size can matter.
  EXPECT_EQ(store_->upload("topic", hvx::Data(AttachmentStore::kMaxFileBytes + 1), "http://h").httpStatus, 413);
  EXPECT_EQ(store_->uploadCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.path() / "attachments"));
}

}  // namespace
