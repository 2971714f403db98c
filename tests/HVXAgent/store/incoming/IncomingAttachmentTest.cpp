// The attachment path against a started hvx-directoryd's attachment store: the descriptor, the
// download, the decryption of the downloaded bytes, the reply for a bad descriptor, and the
// download's failures (no reply, no file left behind).
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>

#include "platform/messaging/QJCoding.h"
#include "platform/transferservices/AttachmentTemporaryFile.h"
#include "platform/transferservices/QLTransferServicesController.h"
#include "platform/transferservices/UploadAnswer.h"
#include "tests/HVXAgent/store/incoming/IncomingFixture.h"
#include "tests/support/DirectoryServerProcess.h"

namespace hvx::incoming_test {
namespace {

// Limits the waits in real time, because the download talks to a separate server process.
constexpr double kRealSeconds = 10;

// A test uploads bytes to the running server, turns the upload's answer into a descriptor, seals
// that into a push and hands it to the decryptor. The decryptor then opens the descriptor,
// downloads the bytes and opens those, while Outcome records how often and with what the
// completion is called.
class Attachments : public IncomingFixture {
 protected:
  void SetUp() override {
    IncomingFixture::SetUp();
    ASSERT_TRUE(server.start());
    directoryAnswers();
  }
  void TearDown() override {
    // Drops the shared controller before the base fixture is taken down, so that the next test
    // does not start with this one's.
    QLTransferServicesController::setSharedInstance(nullptr);
    IncomingFixture::TearDown();
  }

  // Uploads `bytes` to the store; its answer.
  QLTransferUploadResult upload(const Data& bytes) {
    httplib::Client client("127.0.0.1", server.port());
    httplib::Headers headers{{"X-Hvx-Topic", kTopic}};
    httplib::Result answer = client.Put("/attachments", headers, std::string(bytes.begin(), bytes.end()),
                                        "application/octet-stream");
    EXPECT_TRUE(answer && answer->status == 200);
    // The expectation above does not stop the test, so a failed request is guarded against here
    // and ends in an empty result.
    std::optional<QLTransferUploadResult> result =
        answer ? platform::readUploadAnswer(Data(answer->body.begin(), answer->body.end())) : std::nullopt;
    EXPECT_TRUE(result);
    return result.value_or(QLTransferUploadResult{});
  }
  // The command-104 push whose "P" is `descriptor` sealed by B.
  ValueDictionary attachmentPush(const ValueDictionary& descriptor) {
    // The descriptor is encoded as a dictionary and then sealed for the receiver, so every push
    // costs one decryption before any download can begin.
    return pushFromPeer(controller_test::seal(*QJEncodeDictionary(descriptor), peerB, publicOf(me)));
  }
  // A field missing from the upload becomes an empty string, but its key stays. A test that needs
  // a key to be absent has to erase it.
  ValueDictionary descriptorOf(const QLTransferUploadResult& upload) {
    return ValueDictionary{{"xbls-url", Value(upload.url.value_or(""))},
                           {"xbls-signature-hex", Value(upload.signatureHex.value_or(""))},
                           {"xbls-owner", Value(upload.owner.value_or(""))}};
  }
  void receive(Outcome& outcome, const ValueDictionary& message) {
    decryptor->_handleIncomingAttachmentMessageForTopicFromIDCompletionBlock(message, std::string(kTopic),
                                                                            std::string(kPeer), recordInto(outcome));
    // Runs only the work that is ready now. A download finishes later, which is why tests that
    // need one go on to waitFor() or runUntil().
    engine.runReady();
  }
  void waitFor(Outcome& outcome) {
    // A lookup started for the sender finds the directory's answer.
    ASSERT_TRUE(engine.runUntil(
        [&] {
          peers->answerNextQuery(true);
          return outcome.calls > 0;
        },
        kRealSeconds));
    // Runs what the completion left queued, so that a second call or a late reply would show in
    // the checks that follow.
    engine.runReady();
  }
  size_t filesLeft() {
    const std::filesystem::path directory = platform::AttachmentTemporaryFile::defaultDirectory();
    std::error_code error;
    size_t count = 0;
    // A directory that does not exist sets the error and ends the loop at once, so it counts as
    // zero files.
    for (auto it = std::filesystem::directory_iterator(directory, error); !error && it != std::filesystem::directory_iterator();
         ++it) {
      ++count;
    }
    return count;
  }

  // Each test has its own server. As a member it is destroyed after TearDown(), so it is still
  // there while the shared controller is dropped.
  hvx::test::DirectoryServerProcess server{HVX_DIRECTORYD};
};

TEST_F(Attachments, DownloadedAttachmentIsDecryptedAndItsFileRemoved) {
  // The payload is sealed by B as well, apart from the sealing of the descriptor in the push.
  const QLTransferUploadResult stored = upload(controller_test::seal(bytes("large payload"), peerB, publicOf(me)));
  Outcome outcome;
  receive(outcome, attachmentPush(descriptorOf(stored)));
  waitFor(outcome);
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.plaintext(), bytes("large payload"));
  EXPECT_TRUE(daemon->errorMessages().empty());
  EXPECT_EQ(decryption->decryptions, 2);  // the descriptor, then the download
  EXPECT_EQ(filesLeft(), 0u);
}

TEST_F(Attachments, DescriptorWithoutOwnerGetsOneReplyWithReason400) {
  // Unsealed bytes are enough, because the descriptor is turned down before anything would have to
  // decrypt them.
  const QLTransferUploadResult stored = upload(bytes("anything"));
  ValueDictionary descriptor = descriptorOf(stored);
  descriptor.erase("xbls-owner");
  Outcome outcome;
  receive(outcome, attachmentPush(descriptor));
  std::vector<hvx::testing::RecordingDaemon::ErrorMessage> replies = daemon->errorMessages();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].command, 120);
  EXPECT_EQ(replies[0].priority, 300);
  EXPECT_EQ(replies[0].message->find(HVXFailureReasonKey)->int64Value(), 400);
  // The completion waits for the reply to be sent: it has not been called yet, and finishReply(0)
  // brings the one call.
  EXPECT_EQ(outcome.calls, 0);
  finishReply(0);
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.hasPlaintext());
  EXPECT_EQ(filesLeft(), 0u);
}

// In each case the push decrypts and the descriptor has all its keys, so the failure lies in the
// download. Unlike a descriptor without an owner, it sends no reply to the peer.
TEST_F(Attachments, FailedDownloadsCompleteOnceWithoutAReplyOrAFile) {
  const QLTransferUploadResult stored = upload(controller_test::seal(bytes("payload"), peerB, publicOf(me)));
  struct Case {
    const char* name;
    ValueDictionary descriptor;
  };
  ValueDictionary unreachable = descriptorOf(stored);
  // A loopback port where no server is expected, so the connection itself fails.
  unreachable.set("xbls-url", Value("http://127.0.0.1:1/attachments/00000000000000000000000000000000"));
  ValueDictionary wrongSignature = descriptorOf(stored);
  // The URL stays right, so only the signature can make this case fail.
  wrongSignature.set("xbls-signature-hex", Value(std::string(64, 'a')));
  ValueDictionary unknown = descriptorOf(stored);
  // The server is reached, but the identifier is not the one it gave for the upload.
  unknown.set("xbls-url", Value(server.url("attachments/ffffffffffffffffffffffffffffffff")));
  ValueDictionary notLoopback = descriptorOf(stored);
  // An address range reserved for documentation, so the case does not depend on a real host.
  notLoopback.set("xbls-url", Value("http://192.0.2.1/attachments/x"));
  const Case cases[] = {
      {"unreachable URL", unreachable},
      {"signature of other bytes", wrongSignature},
      {"unknown upload", unknown},
      {"plain http off loopback", notLoopback},
  };
  for (const Case& test : cases) {
    Outcome outcome;
    receive(outcome, attachmentPush(test.descriptor));
    waitFor(outcome);
    EXPECT_EQ(outcome.calls, 1) << test.name;
    // The completion still receives a result, one without plaintext, rather than nothing.
    EXPECT_TRUE(outcome.result) << test.name;
    EXPECT_FALSE(outcome.hasPlaintext()) << test.name;
    EXPECT_TRUE(daemon->errorMessages().empty()) << test.name;
    EXPECT_EQ(filesLeft(), 0u) << test.name;
  }
}

TEST_F(Attachments, DownloadThatFailsDecryptionTwiceGetsTheDecryptionReplyOnly) {
  // A sender other than B. The upload, its URL and its signature are all in order, so the download
  // succeeds and only the decryption fails.
  const FullIdentity stranger = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  const QLTransferUploadResult stored = upload(controller_test::seal(bytes("payload"), stranger, publicOf(me)));
  Outcome outcome;
  receive(outcome, attachmentPush(descriptorOf(stored)));
  // The first decryption is the descriptor's, the second the first attempt at the downloaded
  // bytes.
  ASSERT_TRUE(engine.runUntil([&] { return decryption->decryptions == 2; }, kRealSeconds));
  engine.runReady();
  // Moves the engine's clock on and then answers the sender lookup, which lets the second attempt
  // run. The reply is expected only after that.
  engine.advance(2.0);
  answerLookups();
  std::vector<hvx::testing::RecordingDaemon::ErrorMessage> replies = daemon->errorMessages();
  ASSERT_EQ(replies.size(), 1u);
  // Reason 200 stands for the failed decryption, as opposed to the 400 for a bad descriptor.
  EXPECT_EQ(replies[0].message->find(HVXFailureReasonKey)->int64Value(), 200);
  finishReply(0);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.hasPlaintext());
  EXPECT_EQ(filesLeft(), 0u);
}

TEST_F(Attachments, UndecryptableDescriptorIsAnsweredWithoutRetry) {
  const FullIdentity stranger = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  Outcome outcome;
  receive(outcome, pushFromPeer(controller_test::seal(bytes("descriptor"), stranger, publicOf(me))));
  // One attempt, and the reply is there without moving the clock or answering a lookup, unlike the
  // downloaded bytes, which get a second try.
  EXPECT_EQ(decryption->decryptions, 1);
  ASSERT_EQ(daemon->errorMessages().size(), 1u);
  EXPECT_EQ(daemon->errorMessages()[0].message->find(HVXFailureReasonKey)->int64Value(), 200);
  finishReply(0);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.hasPlaintext());
}

}  // namespace
}  // namespace hvx::incoming_test
