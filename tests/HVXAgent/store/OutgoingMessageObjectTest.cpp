// Which stored messages may ride on another, and what combining does.
#include <gtest/gtest.h>

#include "HVXAgent/store/api/HVXDOutgoingMessage.h"
#include "platform/runtime/TestEngine.h"

namespace {

// Baseline properties for the tests below. Two messages built from an unchanged pair combine, so
// each table entry alters only the property it is about, and a refusal can be put down to that
// change. Anything added here must keep the plain pair combinable, or the entries that expect a
// refusal would pass for the wrong reason.
HVXDOutgoingMessage::Properties combinable() {
  HVXDOutgoingMessage::Properties p;
  hvx::ValueDictionary body;
  body.set("b", hvx::Value(int64_t{1}));
  p.message = body;
  p.fromID = "me";
  p.destinations = std::vector<std::string>{"tel:+1"};
  p.accountGUID = "account";
  p.command = 227;
  p.priority = 200;
  return p;
}

TEST(OutgoingMessageObjectTest, CombiningFollowsItsTable) {
  struct Case {
    const char* name;
    void (*receiver)(HVXDOutgoingMessage::Properties&);
    void (*other)(HVXDOutgoingMessage::Properties&);
    bool combines;
  };
  // The urgent, both senders absent and other command entries change both sides alike, so the
  // value itself causes the refusal and not a mismatch. Data counts on one side only: it stops the
  // receiver from absorbing, but does not stop a message from being absorbed.
  const Case cases[] = {
      {"plain pair", [](auto&) {}, [](auto&) {}, true},
      {"urgent", [](auto& p) { p.priority = 300; }, [](auto& p) { p.priority = 300; }, false},
      {"priorities differ", [](auto&) {}, [](auto& p) { p.priority = 100; }, false},
      {"receiver has data", [](auto& p) { p.data = hvx::Data{1}; }, [](auto&) {}, false},
      {"absorbed has data", [](auto&) {}, [](auto& p) { p.data = hvx::Data{1}; }, true},
      {"absorbed has queue-one", [](auto&) {}, [](auto& p) { p.queueOneIdentifier = "q"; }, true},
      {"absorbed encrypts", [](auto&) {}, [](auto& p) { p.encryptPayload = true; }, false},
      {"both senders absent", [](auto& p) { p.fromID.reset(); }, [](auto& p) { p.fromID.reset(); }, false},
      {"other command", [](auto& p) { p.command = 100; }, [](auto& p) { p.command = 100; }, false},
      {"destinations differ", [](auto&) {}, [](auto& p) { p.destinations = std::vector<std::string>{"tel:+2"}; }, false},
      {"options differ", [](auto&) {}, [](auto& p) { p.nonWaking = true; }, false},
  };
  for (const Case& c : cases) {
    HVXDOutgoingMessage::Properties receiver = combinable(), other = combinable();
    c.receiver(receiver);
    c.other(other);
    // The message the call is made on is the one that absorbs; swapping the two would flip both
    // data entries.
    EXPECT_EQ(HVXDOutgoingMessage::create(receiver)->canCombineWithMessage(HVXDOutgoingMessage::create(other)),
              c.combines)
        << c.name;
  }
  EXPECT_FALSE(HVXDOutgoingMessage::create(combinable())->canCombineWithMessage(nullptr));
}

TEST(OutgoingMessageObjectTest, CombineAppendsInOrderAndIgnoresNone) {
  auto message = HVXDOutgoingMessage::create(combinable());
  // Combining with null leaves the list unset.
  message->combineWithMessage(nullptr);
  EXPECT_FALSE(message->combinedMessages());
  auto first = HVXDOutgoingMessage::create(combinable());
  auto second = HVXDOutgoingMessage::create(combinable());
  message->combineWithMessage(first);
  message->combineWithMessage(second);
  ASSERT_TRUE(message->combinedMessages());
  EXPECT_EQ(*message->combinedMessages(), (std::vector<HVXDOutgoingMessage::Ref>{first, second}));
}

TEST(OutgoingMessageObjectTest, TheTimeoutOfTheCopyIsTheTimeLeftAndNoneWithoutExpiry) {
  // Supplies the wall clock from which the time left is worked out, so it has to exist before the
  // copies are made.
  platform::TestEngine engine;
  HVXDOutgoingMessage::Properties p = combinable();
  EXPECT_EQ(HVXDOutgoingMessage::create(p)->copySendParameters().timeout(), std::nullopt);
  p.expirationDate = hvx::Date{platform::TestEngine::kDefaultWallClock - 30};
  // An expiry 30 seconds in the past gives -30; the result is not clamped to zero.
  EXPECT_EQ(HVXDOutgoingMessage::create(p)->copySendParameters().timeout(), -30.0);
  p.expirationDate = hvx::Date{platform::TestEngine::kDefaultWallClock + 90};
  EXPECT_EQ(HVXDOutgoingMessage::create(p)->copySendParameters().timeout(), 90.0);
}

}  // namespace
