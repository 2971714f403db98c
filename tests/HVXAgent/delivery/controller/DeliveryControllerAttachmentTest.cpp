// A payload too large for a chunk goes to a started hvx-directoryd's attachment store, and a
// command-104 pointer to it goes to the destination in its place.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/messaging/QJCoding.h"
#include "tests/HVXAgent/delivery/controller/DeliveryControllerFixture.h"
#include "tests/support/DirectoryServerProcess.h"

namespace hvx::delivery::test {
namespace {

constexpr double kRealSeconds = 10;

class DeliveryControllerAttachment : public DeliveryControllerFixture {
 protected:
  void SetUp() override {
    DeliveryControllerFixture::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_TRUE(server_.start());
    QLTransferServicesController::Options options;
    // The URL is built once, after the start, and the callback hands out that captured copy.
    options.uploadURL = [url = server_.url("attachments")] { return std::optional<std::string>(url); };
    // The controller already exists here, yet it sees this service: its transfers option reads
    // transfers_ when it is called.
    transfers_ = QLTransferServicesController::create(std::move(options));
  }

  // Destroyed after TearDown, so the controller and transfers_ are released while the server is
  // still there.
  hvx::test::DirectoryServerProcess server_{HVX_DIRECTORYD};
};

TEST_F(DeliveryControllerAttachment, AnOversizePayloadIsUploadedAndAPointerGoesInItsPlace) {
  devices(kAlice, 1, 1);
  // 3000 bytes is over the limit of 1965. Without dataToEncrypt, the bytes under "pL" are what
  // gets encrypted.
  const Data payload(3000, 'p');
  auto outcome = send(Send{.dictionary = ValueDictionary{{"c", int64_t{242}}, {"pL", payload}, {"x", "kept"}},
                           .dataToEncrypt = std::nullopt});
  ASSERT_EQ(encryption_->requests.size(), 1u);
  encryption_->completeAll();
  // The first request was the payload. The second, for the pointer, comes only once the upload to
  // the other process has ended, so the test has to wait for it.
  ASSERT_TRUE(engine_.runUntil([&] { return encryption_->requests.size() == 2; }, kRealSeconds));

  // The pointer is what the destination decrypts.
  const auto& pointerRequest = encryption_->requests[1];
  EXPECT_EQ(pointerRequest.toToken, token(1));
  EXPECT_EQ(pointerRequest.priority, 300);
  std::optional<ValueDictionary> pointer = QJDecodeDictionary(pointerRequest.data);
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->find("xbls-owner")->as<std::string>(), kTopic);
  ASSERT_TRUE(pointer->find("xbls-url"));
  EXPECT_TRUE(pointer->find("xbls-url")->as<std::string>()->starts_with(server_.url("attachments/")));
  EXPECT_EQ(pointer->find("xbls-signature-hex")->as<std::string>()->size(), 64u);
  encryption_->completeAll();

  auto sent = chunks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]->highPriority());
  const ValueDictionary entries = *sent[0]->additionalDictionary();
  EXPECT_EQ(entries.find("c")->as<int64_t>(), 104);
  EXPECT_EQ(entries.find("oC")->as<int64_t>(), 242);
  // One more than the plaintext: 3001 for these 3000 bytes.
  EXPECT_EQ(entries.find("dL")->as<int64_t>(), static_cast<int64_t>(payload.size() + 1));
  EXPECT_EQ(entries.find("x")->as<std::string>(), "kept");
  EXPECT_FALSE(entries.contains("pL"));
  EXPECT_TRUE(outcome->reports.empty());

  delivery_->deliverAll();
  EXPECT_EQ(outcome->final().code, 0);
  EXPECT_EQ(outcome->acks, 1);
  const std::filesystem::path directory = root_.path() / "state" / "attachments";
  // is_empty throws on a missing path, so this also requires that the directory was created.
  EXPECT_TRUE(std::filesystem::is_empty(directory));
  expectNothingQueued();
}

TEST_F(DeliveryControllerAttachment, AnUploadTheStoreRefusesReportsCode4) {
  // Set before the send, so that the upload meets the refusal.
  hvx::tools::AdminClient::Reply reply = server_.admin().post("/admin/attachments", {{"refuse-uploads", true}});
  ASSERT_TRUE(reply.ok());
  devices(kAlice, 1, 1);
  // Sends the default five-byte "hello" as an attachment although it would fit in a chunk.
  forceAttachments_ = true;
  auto outcome = send(Send{});
  encryption_->completeAll();
  ASSERT_TRUE(engine_.runUntil([&] { return !outcome->reports.empty(); }, kRealSeconds));
  EXPECT_EQ(outcome->final().code, 4);
  // One message in all also proves that no chunk went out.
  ASSERT_EQ(delivery_->sent.size(), 1u);  // the 155 report
  EXPECT_EQ(delivery_->sent[0]->command(), 155);
  expectNothingQueued();
}

}  // namespace
}  // namespace hvx::delivery::test
