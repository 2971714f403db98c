// The receive path with the message-hash store installed: the stored copy a client has not
// acknowledged is named to the decryption's duplicate check when it is opened again, and a second
// copy of a message the clients already had (the sender sent it again) is dropped with its copy.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/paths/RootDirectory.h"
#include "tests/HVXAgent/store/incoming/RemoteMessagesFixture.h"

namespace incoming_test {
namespace {

// Hands back "P" as the plaintext and notes which stored copy, if any, claimed the bytes it opens.
class ClaimNotingDecryption final : public hvx::store::IncomingMessageDecryption {
 public:
  void _optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
      const std::optional<ValueDictionary>& message, const std::optional<hvx::Data>&,
      const std::optional<std::string>&, const std::optional<std::string>&, bool, Completion completion) override {
    const ValueDictionary pushed = message.value_or(ValueDictionary());
    const hvx::Value* p = pushed.find("P");
    const hvx::Data* bytes = p ? p->dataValue() : nullptr;
    std::shared_ptr<HVXMessageHashStore> hashes = HVXMessageHashStore::sharedInstance();
    claims.push_back(bytes && hashes ? hashes->takeStoredCopyClaim(*hvx::_PXOptionallyDecompressData(*bytes)) : std::nullopt);
    completion(FakeDecryption::resultFor(pushed));
  }
  void decryptIncomingMessageForTopicFromIDWhenWaitingCompletionBlock(const std::optional<ValueDictionary>& message,
                                                                      const std::optional<std::string>& topic,
                                                                      const std::optional<std::string>& fromID,
                                                                      WhenWaiting, Completion completion) override {
    _optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(message, std::nullopt, topic, fromID,
                                                                                true, std::move(completion));
  }
  void _handleIncomingAttachmentMessageForTopicFromIDCompletionBlock(const std::optional<ValueDictionary>&,
                                                                     const std::optional<std::string>&,
                                                                     const std::optional<std::string>&,
                                                                     Completion completion) override {
    completion(std::nullopt);
  }
  std::vector<std::optional<std::string>> claims;
};

class IncomingStoredCopy : public IncomingFixture {
 protected:
  void SetUp() override {
    IncomingFixture::SetUp();
    hashes_ = HVXMessageHashStore::open(platform::RootDirectory::state() / "message-hashes.db");
    hvx::Instances::installForTesting<HVXMessageHashStore>(hashes_);
    hvx::Instances::installForTesting<hvx::store::IncomingMessageDecryption>(claiming_);
  }

  // The storage GUID of each message event, in order.
  std::vector<std::string> eventStorageGUIDs() const {
    std::vector<std::string> guids;
    for (const Value::Array& arguments : eventsOf(kMessageEvent)) {
      guids.push_back(arguments.size() > 1 ? arguments[1].as<std::string>().value_or("") : "");
    }
    return guids;
  }

  // What the start-up replay does with a stored copy: it re-enters with its storage GUID.
  void replay(const ValueDictionary& message, const std::string& storageGuid) {
    incoming_->_processIncomingRemoteMessageForTopicFromIDStoredGuidMessageContext(message, kTopic, kSender,
                                                                                  storageGuid, nullptr);
    engine_.runReady();
  }

  std::shared_ptr<HVXMessageHashStore> hashes_;
  std::shared_ptr<ClaimNotingDecryption> claiming_ = std::make_shared<ClaimNotingDecryption>();
};

TEST_F(IncomingStoredCopy, AnUnacknowledgedCopyOpenedAgainIsNamedToTheDecryptionAndDeliveredAgain) {
  const ValueDictionary message = push(227, {{"text", Value("kept")}}, 7);
  deliver(message);
  ASSERT_EQ(eventStorageGUIDs().size(), 1u);
  const std::string stored = eventStorageGUIDs()[0];
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(claiming_->claims, (std::vector<std::optional<std::string>>{stored}));

  // The tracker of remote GUIDs starts empty in a new process.
  guids_->seen.clear();
  replay(message, stored);
  EXPECT_EQ(claiming_->claims, (std::vector<std::optional<std::string>>{stored, stored}));
  EXPECT_EQ(deliveredTexts(), (std::vector<std::string>{"kept", "kept"}));
  EXPECT_EQ(eventStorageGUIDs(), (std::vector<std::string>{stored, stored}));
  EXPECT_EQ(incomingRows(0), 1) << "the copy waits for the client's acknowledgement";
}

TEST_F(IncomingStoredCopy, ASecondCopyOfADeliveredMessageIsDroppedWithItsStoredCopy) {
  const ValueDictionary message = push(227, {{"text", Value("once")}}, 8);
  deliver(message);
  ASSERT_EQ(deliveredTexts(), std::vector<std::string>{"once"});
  const std::string first = eventStorageGUIDs()[0];

  // The sender lost the result of its send and sent the message again under its identifier;
  // in a new process too.
  guids_->seen.clear();
  hashes_.reset();
  hvx::Instances::installForTesting<HVXMessageHashStore>(
      HVXMessageHashStore::open(platform::RootDirectory::state() / "message-hashes.db"));
  deliver(message);
  EXPECT_EQ(deliveredTexts(), std::vector<std::string>{"once"});
  EXPECT_EQ(incomingRows(0), 1) << "only the first copy is kept";

  // The first copy, not yet acknowledged, is still offered.
  guids_->seen.clear();
  replay(message, first);
  EXPECT_EQ(deliveredTexts(), (std::vector<std::string>{"once", "once"}));
  EXPECT_EQ(eventStorageGUIDs(), (std::vector<std::string>{first, first}));

  // Another message is no repeat.
  deliver(push(227, {{"text", Value("next")}}, 9));
  EXPECT_EQ(deliveredTexts(), (std::vector<std::string>{"once", "once", "next"}));
}

}  // namespace
}  // namespace incoming_test
