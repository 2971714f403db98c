#include "tests/HVXAgent/regcontroller/pushes/RegistrationPushFixture.h"

#include "platform/strings/Base64Data.h"

namespace pushes_test {
namespace {

// `calls` is the complete log expected for the push, so an empty list means that no operation may
// be called. `name` only labels a failure.
struct CommandCase {
  const char* name;
  ValueDictionary push;
  std::vector<std::string> calls;
};

TEST_F(RegistrationPushTest, EachCommandReachesTheOperationOfItsTableRow) {
  const hvx::Data token{1, 2, 3};
  // The command must be a whole number: "90" as text and 90.5 call nothing. A key's meaning
  // depends on the command: "s" is the service for 90 and 34 but a number for 66, where the text
  // "0" counts as missing and gives "handles P:1 -". For 34, a token in "p" may be base64 text (3
  // bytes here) or raw bytes (4 here); text that does not decode, or the number 5, still calls the
  // operation, with no token.
  const std::vector<CommandCase> cases = {
      {"no command", {{"i", "P:1"}}, {}},
      {"a command as text", {{"c", "90"}}, {}},
      {"a command as a real number", {{"c", 90.5}}, {}},
      {"an unknown command", {{"c", 99}}, {}},
      {"re-register, which this listener does not implement", {{"c", 32}, {"i", "u"}, {"o", 2}}, {}},
      {"reload the bag", {{"c", 90}, {"s", "Messaging"}}, {"bag Messaging"}},
      {"reload the bag without a service", {{"c", 90}}, {"bag -"}},
      {"e-mail confirmed", {{"c", 64}, {"i", "P:1"}, {"e", "a@example.com"}, {"v", 1}}, {"email P:1 a@example.com 1"}},
      {"e-mail confirmed without values", {{"c", 64}}, {"email - - -"}},
      {"handles updated", {{"c", 66}, {"i", "P:1"}, {"s", 0}}, {"handles P:1 0"}},
      {"handles updated with a status as text", {{"c", 66}, {"i", "P:1"}, {"s", "0"}}, {"handles P:1 -"}},
      {"devices with the token as base64",
       {{"c", 34}, {"i", "P:1"}, {"p", PXStringFromBaseData(token)}, {"s", "Messaging"}},
       {"devices P:1 Messaging 3 bytes"}},
      {"devices with the token as bytes", {{"c", 34}, {"p", hvx::Data{9, 9, 9, 9}}}, {"devices - - 4 bytes"}},
      {"devices with a token that is not base64", {{"c", 34}, {"p", "not base64!"}}, {"devices - - none"}},
      {"devices with a token of another kind", {{"c", 34}, {"p", 5}}, {"devices - - none"}},
  };
  auto handler = HVXRegistrationPushHandler::create();
  auto listener = std::make_shared<EveryOperationListener>();
  handler->addListener(listener);
  for (const CommandCase& c : cases) {
    // One listener serves all cases, so its log has to start empty for each.
    listener->calls.clear();
    // Called straight on a handler that never registered, which keeps this table about decoding
    // alone.
    handler->handlerDidReceiveMessageForTopicFromIDMessageContext(connection(), c.push, kTopic, std::nullopt, {});
    EXPECT_EQ(listener->calls, c.calls) << c.name;
  }
  // The table above compares only token sizes; this compares the decoded bytes.
  handler->handlePush({{"c", 34}, {"p", PXStringFromBaseData(token)}});
  EXPECT_EQ(listener->lastToken, token);
}

TEST_F(RegistrationPushTest, AcceptingRegistersWithThePushConnectionAndIgnoringLeavesIt) {
  auto handler = HVXRegistrationPushHandler::create();
  connection()->setPushToken(hvx::Data{7, 7});
  EXPECT_EQ(handler->pushToken(), std::nullopt);
  EXPECT_EQ(connection()->listenerCount(), 0u);

  handler->setRegistered(true);
  handler->setRegistered(true);
  EXPECT_TRUE(handler->registered());
  EXPECT_TRUE(handler->isListening());
  EXPECT_EQ(handler->pushToken(), (hvx::Data{7, 7}));
  EXPECT_EQ(connection()->topicsForListener(handler.get()), (HVXPushHandler::Topics{kTopic}));
  EXPECT_EQ(connection()->commandsForListener(handler.get()), (HVXPushHandler::Commands{32, 34, 64, 66, 90}));

  handler->setRegistered(false);
  EXPECT_FALSE(handler->isListening());
  EXPECT_EQ(handler->pushToken(), std::nullopt);
  EXPECT_EQ(connection()->listenerCount(), 0u);

  handler->setRegistered(true);
  handler.reset();
  EXPECT_EQ(connection()->listenerCount(), 0u);
}

TEST_F(RegistrationPushTest, ListenersAreHeldOnceAndNotKeptAlive) {
  auto handler = HVXRegistrationPushHandler::create();
  auto kept = std::make_shared<DevicesListener>();
  auto gone = std::make_shared<DevicesListener>();
  handler->addListener(kept);
  // A second add of the same listener must not make it hear a push twice.
  handler->addListener(kept);
  handler->addListener(gone);
  // This was the last strong reference, so the handler must not keep the listener alive and must
  // skip it when enumerating.
  gone.reset();
  handler->handlePush({{"c", 34}});
  EXPECT_EQ(kept->calls.size(), 1u);
  EXPECT_EQ(handler->copyHandlersForEnumerating().size(), 1u);
  handler->removeListener(kept.get());
  EXPECT_TRUE(handler->copyHandlersForEnumerating().empty());
}

TEST_F(RegistrationPushTest, EveryAcceptingHandlerGetsThePushOnceAndOnlyImplementersAct) {
  auto manager = hvx::regcontroller::HVXDRegistrationPushManager::create();
  auto account = addAccount("A", "Messaging", 1, "user@example.com", "P:1");
  // Tracking an account makes the manager's own handler accept pushes; it is the third receiver
  // counted below.
  manager->startTrackingRegisteredAccountID(std::string("A"));
  auto first = HVXRegistrationPushHandler::create();
  auto second = HVXRegistrationPushHandler::create();
  auto devices = std::make_shared<DevicesListener>();
  auto every = std::make_shared<EveryOperationListener>();
  first->addListener(devices);
  second->addListener(every);
  first->setRegistered(true);
  second->setRegistered(true);

  // The count is of handlers reached, not of listeners that acted: the manager's handler is
  // included.
  EXPECT_EQ(connection()->deliverPushForTesting({{"c", 34}, {"i", "P:1"}, {"s", "Messaging"}}, kTopic), 3u);
  // Neither recording listener implements re-register, so only the manager acts. With no user ID
  // or service in the push, account A qualifies.
  EXPECT_EQ(connection()->deliverPushForTesting({{"c", 32}, {"o", 2}}, kTopic), 3u);
  EXPECT_EQ(connection()->deliverPushForTesting({{"c", 32}, {"o", 2}}, "com.vexlo.other"), 0u);
  // Lets queued work run before the logs are read.
  engine_.runReady();

  EXPECT_EQ(devices->calls, std::vector<std::string>{"devices P:1 Messaging"});
  EXPECT_EQ(every->calls, std::vector<std::string>{"devices P:1 Messaging none"});
  EXPECT_EQ(pushCalls(*account), std::vector<std::string>{"reregister"});
}

TEST_F(RegistrationPushTest, TokenChangesReachTheListeners) {
  auto handler = HVXRegistrationPushHandler::create();
  auto every = std::make_shared<EveryOperationListener>();
  handler->addListener(every);
  handler->setRegistered(true);
  connection()->setPushToken(hvx::Data{1});
  engine_.runReady();
  EXPECT_EQ(every->calls, std::vector<std::string>{"token some"});
}

// The commands live in the installed table: a daemon without one leaves its handlers deaf to
// every command, and a push reaching a handler anyway calls no listener.
TEST_F(RegistrationPushTest, WithoutACommandTableNoCommandIsListenedForOrRun) {
  // Released before the handler is created, so the handler has no table at any point.
  hvx::Instances::releaseForTesting<hvx::regcontroller::RegistrationPushCommands>();
  auto handler = HVXRegistrationPushHandler::create();
  auto listener = std::make_shared<EveryOperationListener>();
  handler->addListener(listener);
  handler->setRegistered(true);
  EXPECT_TRUE(handler->isListening());
  // The handler still listens on the connection, but for an empty set of commands.
  EXPECT_EQ(connection()->commandsForListener(handler.get()), HVXPushHandler::Commands{});
  // 90 is a command the full table knows; without the table `handlePush` returns false and the
  // listener is left alone.
  EXPECT_FALSE(handler->handlePush({{"c", 90}, {"s", "Messaging"}}));
  EXPECT_TRUE(listener->calls.empty());
}

}  // namespace
}  // namespace pushes_test
