/*
 * Checks how a local delivery message turns into the socket-pair message that is sent for it. A
 * numeric command picks the socket command and the message class, and the class decides which of
 * the local fields travel. The made message is kept by the local message and points back to it
 * weakly. The remaining tests cover the completion callback, which runs at most once per setting,
 * and the done-sending mark. Most tests start from one helper that fills in all the fields they
 * look at.
 */
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"

namespace {

// Sets payload, protobuf, identifiers, flags and expiry whatever the command, so a field absent
// from the resulting message was left out by its class and not by the test.
std::shared_ptr<HVXLocalDeliveryMessage> localDeliveryTestMessage(int64_t command) {
  auto message = std::make_shared<HVXLocalDeliveryMessage>();
  message->setCommand(command);
  message->setDomainHash(0x12345);  // only its low 16 bits become the stream ID
  message->setMessageID(41);
  message->setExpectsPeerResponse(true);
  message->setWantsAppAck(true);
  message->setCompressed(true);
  message->setPeerResponseIdentifier(std::string("prid"));
  message->setMessageUUID(std::string("guid"));
  message->setPayload(hvx::Data{1, 2, 3});
  message->setProtobuf(HVXProtobuf(hvx::Data{9}, 14, false));
  message->setExpirationDate(900000000.0);
  message->setShouldEnforceRemoteTimeout(true);
  return message;
}

}  // namespace

// Every mapped command: its socket-pair command and the class that encodes it.
TEST(LocalDeliveryCommandMap, EveryMappedCommandGivesItsKind) {
  // Left is the local command, right the socket command: 100 must give 27, and 242 must give 0.
  const std::map<int64_t, uint8_t> mapped = {
      {100, 27}, {101, 28}, {102, 29}, {104, 30}, {105, 31}, {106, 32}, {107, 33}, {120, 38}, {140, 14},
      {141, 15}, {143, 16}, {144, 17}, {146, 18}, {147, 19}, {149, 20}, {180, 34}, {190, 35}, {195, 36},
      {227, 6},  {228, 25}, {229, 26}, {232, 8},  {233, 9},  {234, 10}, {235, 11}, {236, 12}, {237, 13},
      {242, 0},  {243, 3},  {244, 7},
  };
  for (const auto& [command, socketCommand] : mapped) {
    SCOPED_TRACE(command);
    EXPECT_EQ(HVXLocalDeliveryMessage::_nuvoToSocketCommand(command), socketCommand);
    auto message = localDeliveryTestMessage(command)->socketPairMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->command(), socketCommand);
    // The decoder knows the same class for the command.
    auto decoded = HVXSocketPairMessage::messageWithData(message->underlyingData());
    ASSERT_TRUE(decoded);
    const HVXSocketPairMessage& decodedMessage = *decoded;
    const HVXSocketPairMessage& madeMessage = *message;
    // typeid gives the dynamic class only through a reference to a polymorphic object; on the
    // shared pointers it would compare the pointer types and hold for any two messages.
    EXPECT_EQ(typeid(decodedMessage), typeid(madeMessage));
    EXPECT_EQ(message->sequenceNumber(), 41u);
    EXPECT_EQ(message->streamID(), 0x2345);
    EXPECT_EQ(message->peerResponseIdentifier(), std::optional<std::string>("prid"));
  }
  // The loop would also pass if encoder and decoder agreed on a wrong class, so two commands are
  // checked against a named class.
  EXPECT_TRUE(dynamic_cast<HVXSocketPairTextMessage*>(localDeliveryTestMessage(100)->socketPairMessage().get()));
  EXPECT_TRUE(dynamic_cast<HVXSocketPairDataMessage*>(localDeliveryTestMessage(242)->socketPairMessage().get()));
}

TEST(LocalDeliveryCommandMap, KindsCarryWhatTheirInitialiserTakes) {
  auto data = localDeliveryTestMessage(242)->socketPairMessage();
  EXPECT_EQ(data->data(), (hvx::Data{1, 2, 3}));
  EXPECT_TRUE(data->expectsPeerResponse() && data->wantsAppAck() && data->compressed());
  EXPECT_EQ(data->messageUUID(), std::optional<std::string>("guid"));
  EXPECT_EQ(data->expiryDate(), std::optional<double>(900000000.0));

  auto proto = std::dynamic_pointer_cast<HVXSocketPairProtobufMessage>(localDeliveryTestMessage(243)->socketPairMessage());
  ASSERT_TRUE(proto);
  EXPECT_EQ(proto->protobuf(), HVXProtobuf(hvx::Data{9}, 14, false));
  EXPECT_EQ(proto->expiryDate(), std::optional<double>(900000000.0));

  // The app acknowledgement carries only its sequence number, stream ID and identifier.
  auto ack = std::dynamic_pointer_cast<HVXSocketPairAppAckMessage>(localDeliveryTestMessage(244)->socketPairMessage());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->sequenceNumber(), 41u);
  EXPECT_EQ(ack->streamID(), 0x2345);
  EXPECT_EQ(ack->peerResponseIdentifier(), std::optional<std::string>("prid"));
  EXPECT_TRUE(ack->data().empty());
  EXPECT_FALSE(ack->expiryDate());
  EXPECT_FALSE(ack->messageUUID());
}

TEST(LocalDeliveryCommandMap, CommandsWithoutKindGiveNone) {
  // 196 and 238 have socket commands of their own but no message class. The unmapped values, among
  // them zero, a negative one and the gaps 142 and 239, all give 42. 245 does map to 22, yet makes
  // no message here because the helper sets no resource path.
  const struct {
    int64_t command;
    uint8_t socketCommand;
  } cases[] = {{196, 40}, {238, 41}, {103, 42}, {0, 42}, {-1, 42}, {142, 42}, {239, 42},
               {245, 22}};  // 245 without a resource path
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(HVXLocalDeliveryMessage::_nuvoToSocketCommand(c.command), c.socketCommand);
    auto message = localDeliveryTestMessage(c.command);
    EXPECT_FALSE(message->socketPairMessage());
    EXPECT_FALSE(message->socketPairMessage());  // nothing was stored either
  }
}

TEST(LocalDeliveryMessageTest, ExpiryTravelsOnlyWithRemoteTimeoutsEnforced) {
  auto message = localDeliveryTestMessage(100);
  // The expiration date itself stays set; turning off this flag alone must keep it out of the
  // message.
  message->setShouldEnforceRemoteTimeout(false);
  EXPECT_FALSE(message->socketPairMessage()->expiryDate());
}

TEST(LocalDeliveryMessageTest, SocketPairMessageIsCachedUntilCleared) {
  auto message = localDeliveryTestMessage(100);
  auto first = message->socketPairMessage();
  EXPECT_EQ(message->socketPairMessage(), first);
  EXPECT_EQ(first->context(), message);
  // The cached message is not rebuilt from later changes until it is cleared.
  message->setMessageID(99);
  // Still 41, although the local message ID is now 99.
  EXPECT_EQ(message->socketPairMessage()->sequenceNumber(), 41u);
  message->clearSocketPairMessage();
  auto second = message->socketPairMessage();
  // The test still holds the first message, so the second cannot reuse its address and the pointer
  // comparison is sound.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->sequenceNumber(), 99u);
  // The context does not keep the local message alive.
  std::weak_ptr<HVXLocalDeliveryMessage> weak = message;
  // Drops the last strong reference. If the socket-pair message owned its context, the weak
  // pointer would not expire while second is held.
  message.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(second->context());
}

TEST(LocalDeliveryMessageTest, CompletionRunsOnceAcrossCopies) {
  auto message = std::make_shared<HVXLocalDeliveryMessage>();
  std::vector<std::pair<int64_t, std::optional<std::string>>> calls;
  message->setCompletionBlock([&](int64_t code, const std::optional<std::string>& device) { calls.emplace_back(code, device); });
  // Copies share one called state. The call with 7 uses it up, so 8 through a fresh copy and 9
  // through the old one never reach the callback.
  auto copy = message->completionBlock();
  copy(7, std::string("dev"));
  message->completionBlock()(8, std::nullopt);
  copy(9, std::nullopt);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 7);
  EXPECT_EQ(calls[0].second, std::optional<std::string>("dev"));

  // A new callback gets a fresh, uncalled wrapper.
  message->setCompletionBlock([&](int64_t code, const std::optional<std::string>&) { calls.emplace_back(code, std::nullopt); });
  message->completionBlock()(10, std::nullopt);
  EXPECT_EQ(calls.size(), 2u);
  message->setCompletionBlock(nullptr);
  EXPECT_FALSE(message->completionBlock());
}

TEST(LocalDeliveryMessageTest, AckMarksDoneSending) {
  auto message = localDeliveryTestMessage(100);
  EXPECT_FALSE(message->isDoneSending());
  // Null is enough: the mark does not depend on which socket-pair message was acknowledged.
  message->processAckForSocketPairMessage(nullptr);
  EXPECT_TRUE(message->isDoneSending());
}
