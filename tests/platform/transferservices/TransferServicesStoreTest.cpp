#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/Digest.h"
#include "platform/crypto/Hex.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "platform/transferservices/QLTransferServicesController.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// Upper bound handed to runUntil(). The uploads cross a real socket to another process, so
// advancing virtual time would not finish them.
constexpr double kRealSeconds = 10;

// What the callbacks of one upload reported. They hold a reference to it, so it must live until
// the completion has run. Completions are counted, not just flagged, so a second one shows.
struct Outcome {
  int calls = 0;
  bool onMainQueue = false;
  bool insideSend = false;
  std::optional<QLTransferUploadResult> result;
  std::optional<HVXError> error;
  int progressCalls = 0;
  int64_t progressTotal = 0;
};

class TransferServicesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    controller_ = makeController(server_.url("attachments"));
  }

  // The controller goes first, so that the blocks its end may leave on the queues still run while
  // the fixture's members exist.
  void TearDown() override {
    controller_.reset();
    engine_.runReady();
  }

  std::shared_ptr<QLTransferServicesController> makeController(std::optional<std::string> url,
                                                               bool failsUploads = false) {
    QLTransferServicesController::Options options;
    options.uploadURL = [url] { return url; };
    options.failsUploads = failsUploads;
    return QLTransferServicesController::create(std::move(options));
  }

  std::string writeFile(const std::string& contents) {
    // The counter gives each file its own name, file-1, file-2 and so on, so no file is
    // overwritten while an upload may still read it.
    const std::filesystem::path path = files_.path() / ("file-" + std::to_string(++files_count_));
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }

  void send(const std::string& path, Outcome& outcome, const std::string& topic = "com.vexlo.halvix.test") {
    // True only while sendFilePath() is on the stack. A completion called from within it would
    // record insideSend as true, which sendAndWait() rejects.
    sending_ = true;
    controller_->sendFilePath(
        path, topic, "6A5B-GUID", false,
        [&outcome](int64_t, int64_t total, int64_t) {
          ++outcome.progressCalls;
          outcome.progressTotal = total;
        },
        [this, &outcome](std::optional<QLTransferUploadResult> result, std::optional<HVXError> error) {
          ++outcome.calls;
          outcome.onMainQueue = platform::Queue::isMainThread();
          outcome.insideSend = sending_;
          outcome.result = std::move(result);
          outcome.error = std::move(error);
        });
    sending_ = false;
  }

  void sendAndWait(const std::string& path, Outcome& outcome) {
    send(path, outcome);
    // A failed assertion leaves only this helper and the calling test goes on, so callers check
    // the result or error before they use it.
    ASSERT_TRUE(engine_.runUntil([&] { return outcome.calls > 0; }, kRealSeconds));
    // Runs whatever is still queued after the first completion, so that a second one would be
    // counted.
    engine_.runReady();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.onMainQueue);
    EXPECT_FALSE(outcome.insideSend);
  }

  // Without an argument the body is empty and the call only asks for the count; with one it also
  // switches the refusal of uploads on or off. Gives -1 if the reply has no integer count.
  int64_t uploadsAtTheStore(std::optional<bool> refuse = std::nullopt) {
    hvx::ValueDictionary body;
    if (refuse) body.set("refuse-uploads", *refuse);
    hvx::tools::AdminClient::Reply reply = server_.admin().post("/admin/attachments", body);
    EXPECT_TRUE(reply.ok()) << reply.error;
    const hvx::Value* uploads = reply.body.find("uploads");
    return uploads && uploads->int64Value() ? *uploads->int64Value() : -1;
  }

  // Declared first and so destroyed last, after the controller and the server.
  platform::TestEngine engine_;
  hvx::test::DirectoryServerProcess server_{HVX_DIRECTORYD};
  hvx::test::TemporaryDirectory files_{"hvx-transfer-files"};
  int files_count_ = 0;
  bool sending_ = false;
  std::shared_ptr<QLTransferServicesController> controller_;
};

TEST_F(TransferServicesStoreTest, AnUploadedFileComesBackFromItsURLWithTheSignatureOfItsBytes) {
  // The length is given because the text holds a NUL: 9 characters, the NUL and 5 more make 15.
  // Without it the string would end after "encrypted".
  const std::string contents("encrypted\0bytes", 15);
  Outcome outcome;
  sendAndWait(writeFile(contents), outcome);
  ASSERT_TRUE(outcome.result) << (outcome.error ? outcome.error->description() : "");
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.result->owner, "com.vexlo.halvix.test");
  EXPECT_EQ(outcome.result->fileSize, 15);
  EXPECT_EQ(outcome.progressCalls, 1);
  EXPECT_EQ(outcome.progressTotal, 15);
  const hvx::Data bytes(contents.begin(), contents.end());
  // Computed here from the original bytes, so it does not depend on what the controller or the
  // store reports.
  EXPECT_EQ(outcome.result->signatureHex, hvx::crypto::hexString(*hvx::crypto::sha256(bytes)));
  ASSERT_TRUE(outcome.result->url);
  const std::string prefix = server_.url("attachments/");
  ASSERT_TRUE(outcome.result->url->starts_with(prefix)) << *outcome.result->url;

  httplib::Client client("127.0.0.1", server_.port());
  // The client wants a path, so the server's base is cut off the URL and the leading slash put
  // back.
  httplib::Result download = client.Get("/" + outcome.result->url->substr(server_.url("").size()));
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body, contents);
  EXPECT_EQ(uploadsAtTheStore(), 1);

  // An id the store never gave, and one that is not an id at all.
  httplib::Result unknown = client.Get("/attachments/" + std::string(32, 'a'));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  httplib::Result malformed = client.Get("/attachments/abc");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 404);
}

TEST_F(TransferServicesStoreTest, EveryFailureCompletesOnceWithItsCode) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> file;
    int64_t code;
    bool reachesTheStore;
  };
  const std::string good = writeFile("payload");
  const Case cases[] = {
      {"the store refuses uploads", [this] { uploadsAtTheStore(true); }, [&] { return good; },
       QLTransferServicesErrorRefused, true},
      {"failure on command", [this] { controller_ = makeController(server_.url("attachments"), true); }, [&] { return good; },
       QLTransferServicesErrorFailedOnCommand, false},
      {"no such file", [] {}, [this] { return (files_.path() / "missing").string(); },
       QLTransferServicesErrorFileUnreadable, false},
      {"a directory", [] {}, [this] { return files_.path().string(); }, QLTransferServicesErrorFileUnreadable, false},
      {"a file over the bound", [] {},
       [this] { return writeFile(std::string(QLTransferServicesController::kMaxFileBytes + 1, 'x')); },
       QLTransferServicesErrorFileUnreadable, false},
      {"no upload URL", [this] { controller_ = makeController(std::nullopt); }, [&] { return good; },
       QLTransferServicesErrorNoStore, false},
      {"plain http to another host", [this] { controller_ = makeController("http://192.0.2.1/attachments"); },
       [&] { return good; }, QLTransferServicesErrorNoStore, false},
      {"nothing listening", [this] { controller_ = makeController("http://127.0.0.1:1/attachments"); },
       [&] { return good; }, QLTransferServicesErrorTransport, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_ = makeController(server_.url("attachments"));
    c.arrange();
    const int64_t before = uploadsAtTheStore();
    Outcome outcome;
    sendAndWait(c.file(), outcome);
    EXPECT_FALSE(outcome.result);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), kQLTransferServicesErrorDomain);
    EXPECT_EQ(outcome.error->code(), c.code) << outcome.error->description();
    EXPECT_EQ(outcome.progressCalls, 0);
    EXPECT_EQ(uploadsAtTheStore(false), before);
    EXPECT_EQ(controller_->outstandingCount(), 0u);
    (void)c.reachesTheStore;
  }
}

TEST_F(TransferServicesStoreTest, ATopicThatCouldSplitTheRequestIsRefusedBeforeAnyRequest) {
  Outcome outcome;
  // The CR and LF would end a header line, and the rest of the topic would be read as a header of
  // its own.
  send(writeFile("x"), outcome, "topic\r\nX-Injected: 1");
  ASSERT_TRUE(engine_.runUntil([&] { return outcome.calls > 0; }, kRealSeconds));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), QLTransferServicesErrorBadArgument);
  EXPECT_EQ(uploadsAtTheStore(), 0);
}

TEST_F(TransferServicesStoreTest, AControllerDestroyedMidUploadCompletesItOnceWithAnError) {
  Outcome outcome;
  send(writeFile("payload"), outcome);
  // The upload has only just been started. Its completion must still run, exactly once, although
  // the controller that took it no longer exists.
  controller_.reset();
  ASSERT_TRUE(engine_.runUntil([&] { return outcome.calls > 0; }, kRealSeconds));
  engine_.runReady();
  EXPECT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), QLTransferServicesErrorTransport);
}

}  // namespace
