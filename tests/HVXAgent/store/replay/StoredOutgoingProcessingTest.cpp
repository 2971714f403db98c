/*
 * Tests what happens to outgoing messages left in the store: failed in bulk when the paired device
 * goes away or its traffic is disallowed, or sent again when they are urgent. Each test stores
 * messages, runs one pass of the processing and settles the engine. It then compares three views:
 * the sends that were kept, the updates the clients heard, and the rows still in the database. A
 * resent message stays stored and marked as sent until its completion brings the last call, so
 * several tests complete the kept sends by hand and settle again. The start-up tests run the whole
 * replay, where the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "tests/HVXAgent/store/replay/ReplayFixture.h"

namespace replay_test {

namespace {

using hvx::store::StoredOutgoingProcessing;

// Its seven arguments are read by position in updates(), so a change to this selector has to be
// made there too.
const std::string kUpdateSelector =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
const std::string kLocalTopic = "com.vexlo.private.replay.local";
const std::string kInternetTopic = "com.vexlo.private.replay.internet";
const std::string kSilentTopic = "com.vexlo.private.replay.silent";

class AllowingTunnel final : public hvx::test::FakeUTunDeliveryController {
 public:
  // Holds nullopt until a test sets it, which differs from an empty set: no answer about classes,
  // as against no class let through.
  std::optional<std::set<std::string>> allowedTrafficClasses() const override { return allowed; }
  std::optional<std::set<std::string>> allowed;
};

// One update as a client hears it.
struct Heard {
  std::optional<std::string> identifier;
  std::optional<std::string> alternate;
  std::optional<std::string> account;
  int64_t code = 0;
  std::optional<HVXError> error;
  bool lastCall = false;
  ValueDictionary context;
};

class StoredOutgoingProcessingTest : public ReplayFixture {
 protected:
  // Two services carry the tests: local_, with an ad hoc type that makes it the paired device's,
  // and internet_, with none. Account type 2 is the Local kind; types 1 and 0 both count as
  // internet accounts in the urgent resend.
  void SetUp() override {
    ReplayFixture::SetUp();
    // Installed after the base SetUp so that it takes the place of the tunnel installed there.
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(allowingTunnel_);
    ValueDictionary adHoc5{{std::string(HVXServicePropertyAdHocServiceType), Value(int64_t{5})}};
    local_ = catalogue_->add(kLocalTopic, adHoc5);
    internet_ = catalogue_->add(kInternetTopic);
    addAccount("local", local_, 2);
    addAccount("internet", internet_, 1);
    addAccount("phone", internet_, 0);
  }

  std::vector<Heard> updates() const {
    std::vector<Heard> heard;
    for (const Value::Array& a : eventArguments(kUpdateSelector)) {
      Heard h;
      h.identifier = a.at(0).as<std::string>();
      h.alternate = a.at(1).as<std::string>();
      h.account = a.at(2).as<std::string>();
      // A missing code becomes -1, so that it cannot pass for 0, the code of a successful send.
      h.code = a.at(3).as<int64_t>().value_or(-1);
      h.error = HVXError::fromDictionaryRepresentation(a.at(4));
      h.lastCall = a.at(5).as<bool>().value_or(false);
      h.context = a.at(6).as<ValueDictionary>().value_or(ValueDictionary());
      heard.push_back(std::move(h));
    }
    return heard;
  }

  // The stored copies of the store, by identifier (the identifiers the test gave them).
  Strings storedIdentifiers(uint32_t dataProtectionClass = kHVXDataProtectionClassD) {
    // The rows are read by a separate query on the file, so the store's pending writes have to be
    // finished first.
    runStoreQueuesOnly();
    std::string out = hvx::test::sqliteShell(databasePath(dataProtectionClass),
                                             "SELECT guid FROM outgoing_message ORDER BY guid");
    Strings guids;
    size_t start = 0;
    // Splits the output into lines. For "guid-a\nguid-b\n" the first line ends at 6 and the second
    // runs from 7 to 13; start is then 14, the size, and the loop ends. A last line without a
    // newline ends at the size, and empty lines are skipped.
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      if (end > start) guids.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return guids;
  }

  // Created with the fixture object, so create() runs before SetUp has installed any neighbour. It
  // has no callbacks; tests that need callbacks or a smaller pass limit create their own.
  std::shared_ptr<StoredOutgoingProcessing> processing_ = StoredOutgoingProcessing::create({});
  std::shared_ptr<AllowingTunnel> allowingTunnel_ = std::make_shared<AllowingTunnel>();
  std::shared_ptr<HVXDService> local_;
  std::shared_ptr<HVXDService> internet_;
};

// Six messages with three fates. The paired device's messages on the local service are failed at
// each of the three priorities, those of another service or another device stay, and the one whose
// account no longer exists is deleted without an update.
TEST_F(StoredOutgoingProcessingTest, UnpairingFailsTheLocalServicesMessagesWithCode14OneUpdateEach) {
  storeOutgoingMessage("local", 300, kPaired, "l300");
  storeOutgoingMessage("local", 200, kPaired, "l200");
  storeOutgoingMessage("local", 100, kPaired, "l100");
  storeOutgoingMessage("internet", 200, kPaired, "i200");  // not the paired device's service
  storeOutgoingMessage("local", 200, std::string("OTHER-DEVICE"), "other");
  storeOutgoingMessage("vanished", 200, kPaired, "gone");  // its account is gone: deleted untold

  processing_->_processMessagesUponUnpairing();
  settle();

  const std::vector<Heard> heard = updates();
  ASSERT_EQ(heard.size(), 3u);
  Strings identifiers;
  for (const Heard& h : heard) {
    identifiers.push_back(h.identifier.value_or(""));
    EXPECT_EQ(h.code, 14);
    // Must stop the test when there is no error, since the next lines dereference it.
    ASSERT_TRUE(h.error);
    EXPECT_EQ(h.error->domain(), std::string(HVXSendErrorDomain));
    EXPECT_EQ(h.error->code(), 14);
    EXPECT_EQ(Value(h.error->userInfo()).get<std::string>("Reason"), "Destination device has unpaired");
    EXPECT_TRUE(h.lastCall);
    // The update names the main account stored with the message, not the account that was to send
    // it.
    EXPECT_EQ(h.account, std::optional<std::string>("main-local"));
    EXPECT_EQ(Value(h.context).get<std::string>(HVXMessageContextServiceIdentifierKey), kLocalTopic);
    EXPECT_EQ(Value(h.context).get<std::string>(HVXMessageContextOriginalDestinationDeviceKey), kPaired);
  }
  // Sorted because the order in which the three priorities are worked through is not part of what
  // is tested.
  std::sort(identifiers.begin(), identifiers.end());
  // The update names the stored message by its GUID and alternate GUID.
  EXPECT_EQ(identifiers, (Strings{"guid-l100", "guid-l200", "guid-l300"}));
  // Taking five characters off the front removes "guid-", so "guid-l300" becomes "l300" and the
  // expected alternate is "alt-l300". It is derived this way because any of the three may be heard
  // first.
  EXPECT_EQ(heard[0].alternate, std::optional<std::string>("alt-" + heard[0].identifier->substr(5)));
  EXPECT_EQ(storedIdentifiers(), (Strings{"guid-i200", "guid-other"}));
  for (const auto& event : daemon_->events()) {
    EXPECT_EQ(event.audience.topic, std::optional<std::string>(kLocalTopic));
    EXPECT_EQ(event.audience.capabilities, kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates);
  }
}

TEST_F(StoredOutgoingProcessingTest, DisallowedTrafficKeepsTheMessagesOfServicesWhoseClassIsStillLetThrough) {
  ValueDictionary allowedService{{std::string(HVXServicePropertyAdHocServiceType), Value(int64_t{2})},
                                 {std::string(HVXServicePropertyAllowedTrafficClasses), Value(Value::Array{Value("x")})}};
  addAccount("allowed", catalogue_->add("com.vexlo.private.replay.allowed", allowedService), 2);
  // One class in common is enough. The service lists x and the tunnel lets x and z through, so its
  // message is kept; the local service lists no class at all, so its message fails with code 20.
  allowingTunnel_->allowed = std::set<std::string>{"x", "z"};
  storeOutgoingMessage("allowed", 200, kPaired, "kept");
  storeOutgoingMessage("local", 300, kPaired, "failed");  // lists no class

  processing_->_processDisallowedMessages();
  settle();

  const std::vector<Heard> heard = updates();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].identifier, std::optional<std::string>("guid-failed"));
  EXPECT_EQ(heard[0].code, 20);
  EXPECT_EQ(Value(heard[0].error->userInfo()).get<std::string>("Reason"), "Revision lock forced failure");
  EXPECT_EQ(storedIdentifiers(), (Strings{"guid-kept"}));
}

// A pass reads at most its limit (10000 in the daemon; 10 here, so that the test stays short):
// one message more than that is failed by a second pass, in both bulk operations.
TEST_F(StoredOutgoingProcessingTest, OneMessageMoreThanAPassTakesASecondPass) {
  for (int i = 0; i < 11; ++i) storeOutgoingMessage("local", 200, kPaired, "m" + std::to_string(100 + i));
  auto processing = StoredOutgoingProcessing::create({}, 10);
  // Works on one priority only, here 200, which the log calls Default. No classes are given, so no
  // service is spared for its traffic class.
  processing->_processDeletingMessagesWithPriorityReasonResponseCodeAllowedTrafficClasses(200, "test", 14,
                                                                                         std::nullopt);
  settle();
  EXPECT_EQ(outgoingRows(), 0);
  EXPECT_EQ(updates().size(), 11u);
  // Eleven messages with a limit of ten make two passes, and each logs the number it read: first
  // 10, then the 1 left over.
  EXPECT_TRUE(logged("Processing stored 10 outgoing messages due to unpairing. Priority Default"));
  EXPECT_TRUE(logged("Processing stored 1 outgoing messages due to unpairing. Priority Default"));
}

TEST_F(StoredOutgoingProcessingTest, OneUrgentMessageMoreThanAPassIsResentByASecondPass) {
  for (int i = 0; i < 11; ++i) storeOutgoingMessage("internet", 300, std::nullopt, "u" + std::to_string(100 + i));
  auto processing = StoredOutgoingProcessing::create({}, 10);
  processing->_processStoredOutgoingUrgentMessagesProcessLocalAccounts(false);
  // No completion is called in this test, so all the messages stay stored. The second pass must
  // skip the ten already being sent and find the eleventh.
  settle();
  Strings sent;
  for (const auto& send : sendSide_->sends) sent.push_back(send.parameters.identifier().value_or(""));
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent.size(), 11u);
  // std::unique finds only neighbouring repeats, hence the sort before it. It returns the end when
  // there is no repeat, which means no message went out twice.
  EXPECT_EQ(std::unique(sent.begin(), sent.end()), sent.end()) << "none sent twice";
}

TEST_F(StoredOutgoingProcessingTest, AFullPassThatRemovesNothingIsNotRepeated) {
  // The messages of a service that is not the paired device's are read and left alone.
  storeOutgoingMessage("internet", 200, kPaired, "left");
  processing_->_processDeletingMessagesWithPriorityReasonResponseCodeAllowedTrafficClasses(200, "test", 14,
                                                                                          std::nullopt);
  settle();
  EXPECT_EQ(storedIdentifiers(), (Strings{"guid-left"}));
  EXPECT_TRUE(updates().empty());
}

TEST_F(StoredOutgoingProcessingTest, TheUrgentResendSendsTheInternetAccountsMessagesAndReportsTheirLastCall) {
  // A service with this property wants no update when a message fails because of a switch.
  ValueDictionary silent{{std::string(HVXServicePropertySilentlyFailMessagesOnSwitch), Value(true)}};
  addAccount("silent", catalogue_->add(kSilentTopic, silent), 1);
  storeOutgoingMessage("internet", 300, std::nullopt, "urgent");
  storeOutgoingMessage("phone", 300, std::nullopt, "phone");
  storeOutgoingMessage("silent", 300, std::nullopt, "switched");
  storeOutgoingMessage("internet", 200, std::nullopt, "default");    // not urgent
  storeOutgoingMessage("internet", 300, kPaired, "for-the-device");  // queued for a device
  storeOutgoingMessage("local", 300, std::nullopt, "local");          // a Local account's

  processing_->_processStoredOutgoingUrgentMessagesProcessLocalAccounts(false);
  settle();

  ASSERT_EQ(sendSide_->sends.size(), 3u);
  std::map<std::string, KeepingSendSide::Completion*> sent;
  // These pointers lead into the send side's vector and hold only as long as no further send is
  // recorded, which the count of three above and the completions below rely on.
  for (auto& send : sendSide_->sends) sent[send.parameters.identifier().value_or("")] = &send.completion;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent.count("urgent") && sent.count("switched") && sent.count("phone"));
  for (const auto& send : sendSide_->sends) {
    EXPECT_EQ(send.parameters.message(), minimalParameters().message()) << "resent with its payload";
  }
  EXPECT_EQ(outgoingRows(kHVXDataProtectionClassD, "is_sent = 1"), 3) << "marked while their send runs";

  (*sent["urgent"])(11, std::nullopt, false);  // not final: nothing yet
  settle();
  // Code 11 came without the last call, so the client is told nothing and the stored copy has to
  // stay.
  EXPECT_TRUE(updates().empty());
  (*sent["urgent"])(0, std::nullopt, true);
  // Settled after each completion, so that the updates are heard in the order of the calls and can
  // be checked by index.
  settle();
  (*sent["switched"])(24, HVXError(std::string(HVXSendErrorDomain), 24), true);
  settle();
  (*sent["phone"])(9, HVXError(std::string(HVXSendErrorDomain), 9), true);
  settle();

  const std::vector<Heard> heard = updates();
  ASSERT_EQ(heard.size(), 2u) << "the silently failing service's switch failure is not told";
  // A resend reports the message by the identifier the client gave it, "urgent". The bulk failures
  // above report the storage GUID, "guid-urgent" in the same scheme.
  EXPECT_EQ(heard[0].identifier, std::optional<std::string>("urgent"));
  EXPECT_EQ(heard[0].alternate, std::optional<std::string>("alt-urgent"));
  EXPECT_EQ(heard[0].account, std::optional<std::string>("main-internet"));
  EXPECT_EQ(heard[0].code, 0);
  EXPECT_TRUE(heard[0].lastCall);
  EXPECT_EQ(Value(heard[0].context).get<std::string>(HVXMessageContextServiceIdentifierKey), kInternetTopic);
  EXPECT_EQ(heard[1].identifier, std::optional<std::string>("phone"));
  EXPECT_EQ(heard[1].code, 9);
  // The three finished messages are gone, including the one whose failure was not told: staying
  // silent does not mean keeping the copy. What remains are the messages the pass left alone.
  EXPECT_EQ(storedIdentifiers(), (Strings{"guid-default", "guid-for-the-device", "guid-local"}));
}

// As after a restart that lost the registration: an enabled account on its way to being
// registered would fail its resent messages at once and lose them.
TEST_F(StoredOutgoingProcessingTest, AnAccountStillRegisteringKeepsItsUrgentMessagesUntilItsRegistrationEnds) {
  std::shared_ptr<hvx::testing::FakeAccount> registering = addAccount("registering", internet_, 1);
  registering->enabled = true;
  // With the account enabled, status 4 stands for a registration still under way and the 5 set
  // further down for a finished one.
  registering->registrationStatusValue = 4;
  storeOutgoingMessage("registering", 300, std::nullopt, "waits");
  storeOutgoingMessage("internet", 300, std::nullopt, "goes");

  processing_->_processStoredOutgoingUrgentMessagesProcessLocalAccounts(false);
  // The store only: the fake account answers its set-up at once, so the main queue would resend
  // while the status still says registering.
  runStoreQueuesOnly();
  ASSERT_EQ(sendSide_->sends.size(), 1u);
  EXPECT_EQ(sendSide_->sends[0].parameters.identifier(), std::optional<std::string>("goes"));
  EXPECT_EQ(outgoingRows(kHVXDataProtectionClassD, "guid = 'guid-waits' AND is_sent = 0"), 1) << "kept unsent";
  // The pass asks the account to set itself up, once, and ties the held message to the completion
  // of that set-up.
  EXPECT_EQ(std::count(registering->calls.begin(), registering->calls.end(), "setupAccountWithCompletionBlock"), 1);

  // The set-up completion comes with the status registered: the message goes then, once.
  registering->registrationStatusValue = 5;
  // Runs the main queue, and with it the waiting set-up completion, which now finds the account
  // registered.
  settle();
  ASSERT_EQ(sendSide_->sends.size(), 2u);
  EXPECT_EQ(sendSide_->sends[1].parameters.identifier(), std::optional<std::string>("waits"));
  EXPECT_EQ(sendSide_->sends[1].parameters.message(), minimalParameters().message());
  sendSide_->sends[1].completion(0, std::nullopt, true);
  settle();
  // The other message is still stored because its send was never completed here, not because it
  // was held back.
  EXPECT_EQ(storedIdentifiers(), (Strings{"guid-goes"}));
}

// The paired device's: those stored for it, and those of a Local account on a service that is
// not local ad hoc, which the send path stores with no local destination.
TEST_F(StoredOutgoingProcessingTest, TheLocalUrgentResendReadsThePairedDevicesMessages) {
  // A Local account on the internet service, the second of the two ways a message can belong to
  // the paired device.
  addAccount("companion", internet_, 2);
  storeOutgoingMessage("local", 300, kPaired, "paired");
  storeOutgoingMessage("local", 300, std::nullopt, "nowhere");
  storeOutgoingMessage("companion", 300, std::nullopt, "undirected");
  storeOutgoingMessage("internet", 300, std::nullopt, "internet");  // not a Local account's
  processing_->_processStoredOutgoingUrgentMessagesProcessLocalAccounts(true);
  settle();
  Strings sent;
  for (const auto& send : sendSide_->sends) sent.push_back(send.parameters.identifier().value_or(""));
  std::sort(sent.begin(), sent.end());
  // "nowhere" is left out: its service is local ad hoc, where a message without a destination
  // device is not taken as the paired device's. The same lack of a destination is accepted for
  // "undirected", whose service is not ad hoc.
  EXPECT_EQ(sent, (Strings{"paired", "undirected"}));
}

// After a restart the urgent messages of Local accounts go again once each: the room step
// that follows finds them being sent.
TEST_F(StoredOutgoingProcessingTest, TheStartUpReplaySendsTheLocalAccountsUrgentMessagesOnce) {
  addAccount("companion", internet_, 2);
  for (const std::string& guid : {storeOutgoingMessage("local", 300, kPaired, "paired"),
                                  storeOutgoingMessage("companion", 300, std::nullopt, "undirected")}) {
    store(kHVXDataProtectionClassD)->markOutgoingMessageWithGUIDAsSent(guid, true);  // in flight when it died
  }
  tunnel_->setDefaultPeer(true, true);
  // More than one step of this replay looks at these two messages. The marks set above must be
  // cleared once at the start, and the marks set by the resend must then hold off the later step.
  processing_->_processStoredMessagesIncludingClassD(true);
  settle();
  Strings sent;
  for (const auto& send : sendSide_->sends) sent.push_back(send.parameters.identifier().value_or(""));
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (Strings{"paired", "undirected"}));
  // Finishing the sends shows that each message had one send only: both rows disappear and two
  // updates are heard.
  for (auto& send : sendSide_->sends) send.completion(0, std::nullopt, true);
  settle();
  EXPECT_TRUE(storedIdentifiers().empty());
  EXPECT_EQ(updates().size(), 2u) << "each client hears its message's last update";
}

// The start-up replay over real stores: a message that was being sent when the daemon died is
// marked unsent before the urgent resend reads, and a postponed delete goes before anything.
TEST_F(StoredOutgoingProcessingTest, TheStartUpStepsRunInOrder) {
  Strings order;
  // Each callback notes a number that can only be right if the earlier steps are done: the
  // incoming step counts the outgoing rows, and the timer step counts the sends so far.
  auto processing = StoredOutgoingProcessing::create(
      {.processStoredIncomingMessages = [&] { order.push_back("incoming " + std::to_string(outgoingRows())); },
       .updateNonUrgentInternetSendTimer = [&] { order.push_back("timer " + std::to_string(sendSide_->sends.size())); },
       .resourceAvailabilityChanged = [&] { order.push_back("resources"); }});
  const std::string inFlight = storeOutgoingMessage("internet", 300, std::nullopt, "in-flight");
  store(kHVXDataProtectionClassD)->markOutgoingMessageWithGUIDAsSent(inFlight, true);
  storeOutgoingMessage("internet", 300, std::nullopt, "postponed");
  // Written straight into the file, as a delete that was put off before the restart would be found
  // there.
  ASSERT_TRUE(hvx::test::execOnFile(databasePath(kHVXDataProtectionClassD),
                                    "INSERT INTO outgoing_messages_to_delete (data_protection_class, guid) VALUES (2, 'guid-postponed')"));
  tunnel_->setDefaultPeer(true, true);

  processing->_processStoredMessagesIncludingClassD(true);

  // Two messages were stored. "incoming 1" shows that the postponed delete had already removed
  // one, and "timer 1" that the other had been marked unsent and sent again. Nothing is settled in
  // between, so the steps must have run by the time the call returns.
  EXPECT_EQ(order, (Strings{"incoming 1", "timer 1", "resources"}))
      << "the postponed delete before the incoming replay, the resend before the timer";
  ASSERT_EQ(sendSide_->sends.size(), 1u);
  EXPECT_EQ(sendSide_->sends[0].parameters.identifier(), std::optional<std::string>("in-flight"));
  EXPECT_TRUE(logged("Handling Space Becoming available for urgent local messages"));
}

}  // namespace

}  // namespace replay_test
