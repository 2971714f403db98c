// The delivery controller against a started hvx-directoryd and hvx-pushd, in one process on the
// test engine, over the real peer lookup, encryption, push delivery and attachment transfer
// (DeliveryServersFixture): what the fake devices receive, what the servers were asked, and how
// often each send completes.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/api/HVXDeliveryController.h"
#include "HVXAgent/delivery/controller/HVXDeliveryController.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Hex.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/messaging/QJCoding.h"
#include "platform/transferservices/AttachmentTemporaryFile.h"
#include "tests/HVXAgent/delivery/DeliveryServersFixture.h"

namespace delivery_test {
namespace {

using Controller = hvx::delivery::HVXDeliveryController;

// Stands for the recipient in the one-person tests. The fake devices are registered in the
// directory under this same string, so a lookup of it finds them.
constexpr const char* kAlice = "mailto:alice@example.com";
constexpr const char* kBob = "mailto:bob@example.com";
// Carried under "c" by the sends here and used to pick their frames out of what the connection
// wrote. It has to differ from 104 and 155, which the tests count as the pointer message and the
// failure report.
constexpr int64_t kDeliveryControllerServersCommand = 100;

// One report of a send's completion.
struct Report {
  int64_t code = -1;
  std::optional<HVXError> error;
  bool lastCall = false;
};

// What one send heard.
struct Outcome {
  std::vector<Report> reports;
  // Counts the final reports instead of noting that one came, so a send that completes twice fails
  // the check for exactly one. The bool adds as 0 or 1.
  size_t finals() const {
    size_t count = 0;
    for (const Report& report : reports) count += report.lastCall;
    return count;
  }
  // Null while no final report has come, so callers check before they dereference it. The pointer
  // goes into `reports`, where a later push_back may invalidate it: read it once the send has
  // settled.
  const Report* final() const {
    for (const Report& report : reports) {
      if (report.lastCall) return &report;
    }
    return nullptr;
  }
};

// Filled by position in the tests: {{kAlice}, mediumPayload(), 200} sets the recipients, the
// payload and the priority. A field added in front of these would shift the values.
struct Send {
  std::vector<std::string> to;
  hvx::Data payload;
  int64_t priority = 300;
  bool wantsResponse = true;
};

class DeliveryControllerServersTest : public DeliveryServersFixture {
 protected:
  DeliveryControllerServersTest() : DeliveryServersFixture("hvx-delivery-controller-servers") {}

  void SetUp() override {
    // A fatal failure in the base SetUp returns from that function alone. The macro makes this one
    // return as well, before a controller is made over servers that did not start.
    ASSERT_NO_FATAL_FAILURE(DeliveryServersFixture::SetUp());
    // Made last, when the fixture has already installed the peer lookup, the encryption and the
    // attachment transfer that the sends go through.
    controller_ = Controller::create();
    hvx::Instances::installForTesting<::HVXDeliveryController>(controller_);
  }
  void TearDown() override {
    // Dropped before the base takes away the transfer service and the delivery factories.
    controller_.reset();
    DeliveryServersFixture::TearDown();
  }

  // Sends `send` from the registered account; its reports go into `outcome` (kept by the caller).
  void send(const Send& send, Outcome& outcome) {
    // Large payloads are switched off here, so the 1965-byte limit decides between chunks and an
    // upload. The completion lambda holds `outcome` by reference: the Outcome has to outlive the
    // last report of its send.
    controller_
        ->sendMessageDictionaryMessageIDDataToEncryptOnServiceWantsResponseExpirationDateEnforceRemoteTimeoutsCanUseLargePayloadSendOnePerTokenAllowPartialSendsToSucceedPriorityFireAndForgetFromIDFromIdentityToPeopleAccessTokenTopicRegistrationPropertiesFakeMessageAlwaysSkipSelfAckBlockWillSendBlockSendCompletionBlock(
            ValueDictionary{{"c", kDeliveryControllerServersCommand}}, std::nullopt, send.payload, kMessaging, send.wantsResponse, std::nullopt,
            false, false, false, false, send.priority, false, selfURI(), record_->registrationCert(), send.to,
            std::nullopt, std::string(kMessaging), std::nullopt, false, false, nullptr, nullptr,
            [&outcome](const std::shared_ptr<::HVXDeliveryController>&, const std::optional<std::vector<std::string>>&,
                       int64_t code, const std::optional<HVXError>& error,
                       bool lastCall) { outcome.reports.push_back({code, error, lastCall}); });
  }
  // Sends and waits for the final report.
  void sendAndWait(const Send& request, Outcome& outcome) {
    // Once the final report is in, the engine runs on for a moment, so that a second completion or
    // a late frame is recorded before the test counts. A time-out returns from this method only,
    // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    send(request, outcome);
    ASSERT_TRUE(until([&] { return outcome.finals() > 0; })) << "the send did not complete";
    settle();
  }

  // The one message stored for `device`, opened: its wire form and its decrypted payload.
  struct Received {
    ValueDictionary message;
    std::optional<hvx::Data> opened;
  };
  std::optional<Received> receivedBy(const FakeDevice& device) const {
    const std::vector<ValueDictionary> stored = storedFor(device);
    // Two stored messages give none just as zero do, so a test that finds a value here has also
    // shown that the device got no duplicate.
    if (stored.size() != 1) return std::nullopt;
    return Received{stored[0], openFor(device, Value(stored[0]).get<hvx::Data>("P").value_or(hvx::Data()))};
  }

  // Uploads the directory's store has kept so far.
  int64_t uploadsKept() const {
    // A reply without the counter gives -1, which cannot be mistaken for zero uploads.
    return Value(directory_.admin().post("/admin/attachments", {}).body).get<int64_t>("uploads").value_or(-1);
  }
  // Files waiting for an upload in the controller's private directory.
  size_t attachmentFilesLeft() const {
    // The error code keeps a directory that cannot be opened from throwing; the count is then 0,
    // the same as for an empty one.
    std::error_code ec;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(platform::AttachmentTemporaryFile::defaultDirectory(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++count;
    }
    return count;
  }

  std::shared_ptr<Controller> controller_;
};

// A payload that fits a chunk two entries at a time (M is 1965 for hvx-pushd's 4096 bytes).
hvx::Data mediumPayload() { return hvx::Data(600, 0x4d); }

TEST_F(DeliveryControllerServersTest, TwoURIsOfThreeDevicesAreLookedUpOncePackedInNumberedChunksAndCompleteOnce) {
  // Six devices in all, Alice's three followed by Bob's three, kept in one list so that the final
  // loop can check them alike.
  std::vector<FakeDevice> devices = addDevices(kAlice, 3);
  for (FakeDevice& device : addDevices(kBob, 3)) devices.push_back(device);
  Outcome outcome;
  ASSERT_NO_FATAL_FAILURE(sendAndWait({{kAlice, kBob}, mediumPayload()}, outcome));

  ASSERT_EQ(outcome.finals(), 1u);
  EXPECT_EQ(outcome.final()->code, 0);
  EXPECT_FALSE(outcome.final()->error);
  EXPECT_EQ(peerQueries(), 1u) << "both URIs in one lookup";

  const std::vector<ValueDictionary> chunks = sendFramesOfCommand(kDeliveryControllerServersCommand);
  ASSERT_GE(chunks.size(), 2u) << "six entries do not fit one chunk";
  size_t entries = 0;
  std::optional<int64_t> first;
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    // A frame without a body becomes an empty dictionary, so the test stops at the check for a
    // number and does not dereference a missing value.
    const Value body = Value(chunks[i]).get<ValueDictionary>("body").value_or(ValueDictionary());
    const std::optional<int64_t> number = body.get<int64_t>("fcn");
    ASSERT_TRUE(number);
    // The starting number is taken from the first chunk and not prescribed. If that is 1, the
    // chunk at index 2 has to carry 3.
    if (!first) first = number;
    EXPECT_EQ(*number, *first + static_cast<int64_t>(i)) << "numbered upwards by one";
    EXPECT_EQ(body.find("flc") != nullptr, i + 1 == chunks.size()) << "only the last is final";
    const Value* list = body.find("dtl");
    ASSERT_TRUE(list && list->arrayValue());
    EXPECT_FALSE(list->arrayValue()->empty()) << "no chunk without entries";
    entries += list->arrayValue()->size();
  }
  // With the loop below this rules out both a lost and a repeated entry: the sum over the chunks
  // is six, and each device holds exactly one message.
  EXPECT_EQ(entries, devices.size());
  for (const FakeDevice& device : devices) {
    SCOPED_TRACE(device.uri);
    std::optional<Received> received = receivedBy(device);
    ASSERT_TRUE(received) << "each device gets the message once";
    // An `opened` of none is unequal to the payload, so a message that this device's identity
    // cannot open fails here too.
    EXPECT_EQ(received->opened, mediumPayload()) << "sealed for this device";
  }
  EXPECT_TRUE(controller_->sendQueues().isEmpty());
}

TEST_F(DeliveryControllerServersTest, APayloadOverTheChunkLimitGoesAsAnUploadAndAPointer) {
  const FakeDevice device = addDevice(kAlice);
  // 3000 bytes exceed the 1965 of one chunk even before sealing, which forces the upload.
  const hvx::Data payload(3000, 0x41);
  Outcome outcome;
  ASSERT_NO_FATAL_FAILURE(sendAndWait({{kAlice}, payload}, outcome));

  ASSERT_EQ(outcome.finals(), 1u);
  EXPECT_EQ(outcome.final()->code, 0);
  EXPECT_EQ(uploadsKept(), 1);
  EXPECT_TRUE(sendFramesOfCommand(kDeliveryControllerServersCommand).empty()) << "the payload itself never goes on the wire";
  EXPECT_EQ(sendFramesOfCommand(104).size(), 1u);

  std::optional<Received> received = receivedBy(device);
  ASSERT_TRUE(received);
  const Value message(received->message);
  EXPECT_EQ(message.get<int64_t>("c"), 104);
  // The pointer travels as 104 and names the command it stands in for, 100, under a key of its
  // own.
  EXPECT_EQ(message.get<int64_t>(std::string(HVXOriginalCommandKey)), kDeliveryControllerServersCommand);
  ASSERT_TRUE(received->opened);
  // Two things are sealed for the device: this small dictionary inside the message, and the
  // uploaded file it points to. Both are opened with the same identity.
  std::optional<ValueDictionary> pointer = QJDecodeDictionary(*received->opened);
  ASSERT_TRUE(pointer);
  const Value keys(*pointer);
  EXPECT_EQ(keys.get<std::string>("xbls-owner"), kMessaging);
  const std::optional<std::string> url = keys.get<std::string>("xbls-url");
  const std::optional<std::string> signature = keys.get<std::string>("xbls-signature-hex");
  ASSERT_TRUE(url && signature);

  // The uploaded file is the payload sealed for the device, as its signature says.
  const std::string prefix = "http://127.0.0.1:" + std::to_string(directory_.port());
  // With a start position of 0, rfind can match at the beginning only, so this is a prefix test.
  // The client takes host and port separately, and the substr below leaves it the path.
  ASSERT_EQ(url->rfind(prefix, 0), 0u) << *url;
  httplib::Client client("127.0.0.1", directory_.port());
  httplib::Result file = client.Get(url->substr(prefix.size()));
  ASSERT_TRUE(file && file->status == 200);
  const hvx::Data uploaded(file->body.begin(), file->body.end());
  // The announced length is that of the sealed file, not the 3000 bytes of the payload.
  EXPECT_EQ(message.get<int64_t>(std::string(HVXDataLengthKey)), static_cast<int64_t>(uploaded.size()));
  // The signature is the SHA-256 of the sealed bytes in hex, so the download can be checked before
  // it is opened.
  EXPECT_EQ(hvx::crypto::hexString(hvx::crypto::sha256(uploaded).value()), *signature);
  EXPECT_EQ(openFor(device, uploaded), payload);
  EXPECT_EQ(attachmentFilesLeft(), 0u) << "the temporary file goes after the pointer's send";
}

TEST_F(DeliveryControllerServersTest, ARefusedUploadFailsWithCode4AndReports155ToThePushServer) {
  const FakeDevice device = addDevice(kAlice);
  // Asserted, because if the directory did not take this setting the send would succeed and the
  // checks below would fail for a misleading reason.
  ASSERT_TRUE(directory_.admin().post("/admin/attachments", {{"refuse-uploads", Value(true)}}).ok());
  Outcome outcome;
  ASSERT_NO_FATAL_FAILURE(sendAndWait({{kAlice}, hvx::Data(3000, 0x41)}, outcome));

  ASSERT_EQ(outcome.finals(), 1u);
  EXPECT_EQ(outcome.final()->code, 4);
  ASSERT_TRUE(outcome.final()->error);
  // The caller sees the send domain with the completion's own code. The transfer's domain and code
  // appear in the 155 report checked below.
  EXPECT_EQ(outcome.final()->error->domain(), HVXSendErrorDomain);
  EXPECT_EQ(outcome.final()->error->code(), 4);
  EXPECT_TRUE(sendFramesOfCommand(104).empty());
  EXPECT_TRUE(storedFor(device).empty());

  const std::vector<ValueDictionary> reports = sendFramesOfCommand(155);
  ASSERT_EQ(reports.size(), 1u);
  const Value report = Value(reports[0]).get<ValueDictionary>("body").value_or(ValueDictionary());
  // The topic sits on the frame itself, while the error fields and the file size are inside its
  // body.
  EXPECT_EQ(Value(reports[0]).get<std::string>("topic"), kMessaging);
  EXPECT_EQ(report.get<std::string>("eD"), std::string(kQLTransferServicesErrorDomain));
  EXPECT_EQ(report.get<int64_t>("eC"), QLTransferServicesErrorRefused);
  // Sealing adds bytes, so the size is checked against a lower bound; a report without the field
  // counts as 0 and fails.
  EXPECT_TRUE(report.get<int64_t>("fS").value_or(0) > 3000) << "the sealed file's size";
  EXPECT_EQ(attachmentFilesLeft(), 0u);
}

TEST_F(DeliveryControllerServersTest, ASendParkedWhileOfflineIsReplayedTenSecondsAfterThePushServerReturns) {
  const FakeDevice device = addDevice(kAlice);
  // Cut off before the first lookup, so the send has no known tokens to fall back on and has to
  // stop at the peer query.
  loseNetwork();
  Outcome outcome;
  // Not urgent: 1200 s of time-out, enough to wait for the network.
  send({{kAlice}, mediumPayload(), 200}, outcome);
  // The lookup retries on its own while offline (each try fails at once, without a request).
  for (int step = 0; step < 60 && controller_->pendingOfflineCount() == 0; ++step) {
    // Each step runs what is due and then moves the test's clock by 20 s. Sixty steps make 1200 s,
    // the whole time-out of this send, and the loop ends as soon as the send is parked.
    engine_.runReady();
    engine_.advance(20);
  }
  ASSERT_EQ(controller_->pendingOfflineCount(), 1u) << "the offline lookup did not park the send";
  EXPECT_TRUE(outcome.reports.empty());

  // Stops moving the clock as soon as the connection is back, so the replay delay is measured from
  // about here.
  ASSERT_TRUE(regainNetwork());
  settle();
  // Half a second short of the delay, 9.5 s out of 10; the remaining half second below has to be
  // what starts the replay.
  engine_.advance(Controller::kOfflineReplayDelay - 0.5);
  settle();
  EXPECT_EQ(peerQueries(), 0u) << "nothing before the replay";
  EXPECT_TRUE(outcome.reports.empty());

  engine_.advance(0.5);
  ASSERT_TRUE(until([&] { return outcome.finals() > 0; })) << "the replayed send did not complete";
  settle();
  EXPECT_EQ(outcome.finals(), 1u);
  EXPECT_EQ(outcome.final()->code, 0);
  EXPECT_EQ(peerQueries(), 1u) << "looked up again once online";
  std::optional<Received> received = receivedBy(device);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->opened, mediumPayload());
  EXPECT_EQ(controller_->pendingOfflineCount(), 0u);
  EXPECT_TRUE(controller_->sendQueues().isEmpty()) << "no record of the parked try left";
}

TEST_F(DeliveryControllerServersTest, AfterABadSignatureTheNextSendLooksTheURIUpAgain) {
  const FakeDevice device = addDevice(kAlice);
  // hvx-pushd now answers this device's sends with 5032, which the delivery rules map to the
  // completion code 2 expected below.
  ASSERT_TRUE(setPushFaults(device, {{"responseCode", Value(int64_t{5032})}}));
  Outcome rejected;
  ASSERT_NO_FATAL_FAILURE(sendAndWait({{kAlice}, mediumPayload()}, rejected));
  ASSERT_EQ(rejected.finals(), 1u);
  EXPECT_EQ(rejected.final()->code, 2);
  EXPECT_EQ(peerQueries(), 1u);
  EXPECT_TRUE(storedFor(device).empty());

  // An empty dictionary lifts the fault, so the next send can be accepted.
  ASSERT_TRUE(setPushFaults(device, {}));
  Outcome accepted;
  ASSERT_NO_FATAL_FAILURE(sendAndWait({{kAlice}, mediumPayload()}, accepted));
  ASSERT_EQ(accepted.finals(), 1u);
  EXPECT_EQ(accepted.final()->code, 0);
  EXPECT_EQ(peerQueries(), 2u) << "the rejected tokens were forgotten";
  EXPECT_TRUE(receivedBy(device));

  // The tokens stay known after a send that succeeded.
  Outcome again;
  ASSERT_NO_FATAL_FAILURE(sendAndWait({{kAlice}, mediumPayload()}, again));
  // Reads -1 when no final report came, which fails the comparison without dereferencing null. The
  // unchanged count of two lookups shows that the rejection, not the mere end of a send, made the
  // controller forget the tokens.
  EXPECT_EQ(again.final() ? again.final()->code : -1, 0);
  EXPECT_EQ(peerQueries(), 2u);
}

}  // namespace
}  // namespace delivery_test
