// How a send's body is turned into targets and what each of them receives.
#include "tools/hvx-pushd/PushRouting.h"

#include <gtest/gtest.h>

#include "platform/push/PushCodes.h"

namespace hvx::pushd {
namespace {

using platform::PushCodes;

// Feeds hand-built send bodies to routePushSend and checks the route that comes back: its kind,
// its code and its targets, each a token with the message meant for it. A body with a "dtl" array
// becomes a fan-out, one with "t" a single target, and one with neither a server command. The
// recipient's token only selects the target; the message itself carries the sender's token under
// "t" and the given time under "e".
const hvx::Data kSender(32, 0xee);
const hvx::Data kA(32, 0xaa);
const hvx::Data kB(32, 0xbb);
constexpr int64_t kTime = 1800000000000;

platform::PushSendFrame sendOf(hvx::ValueDictionary body, int64_t command = 100) {
  return platform::PushSendFrame{1, "com.vexlo.test", command, std::move(body)};
}

TEST(PushRoutingTest, AFanOutGivesEachEntryTheSharedKeysUnderItsOwn) {
  hvx::Value::Array entries{hvx::ValueDictionary{{"t", kA}, {"P", hvx::Data{1}}, {"sP", "own"}},
                            hvx::ValueDictionary{{"t", kB}, {"P", hvx::Data{2}}}};
  // The body's "c" of 999 loses to the frame's command 100. The first entry's own "sP" wins over
  // the shared one, while the second entry has none and falls back to "shared".
  PushRoute route = routePushSend(
      sendOf({{"sP", "shared"}, {"E", "pair"}, {"fcn", 2}, {"flc", 1}, {"c", 999}, {"dtl", hvx::Value(entries)}}), kSender,
      kTime, 4096);
  ASSERT_EQ(route.kind, PushRoute::Kind::fanOut);
  ASSERT_EQ(route.targets.size(), 2u);
  EXPECT_EQ(route.targets[0].token, kA);
  const hvx::ValueDictionary& first = route.targets[0].message;
  // Comparing the whole dictionary also proves that "fcn", "flc" and "dtl" are left out, since one
  // extra key would break equality.
  EXPECT_EQ(hvx::Value(first), hvx::Value(hvx::ValueDictionary{
                                    {"sP", "own"}, {"E", "pair"}, {"c", 100}, {"t", kSender}, {"P", hvx::Data{1}}, {"e", kTime}}));
  EXPECT_EQ(route.targets[1].message.find("sP")->as<std::string>(), "shared");
  EXPECT_EQ(route.targets[1].message.find("t")->as<hvx::Data>(), kSender);
}

TEST(PushRoutingTest, ASingleTargetHasItsTokenReplacedByTheSenders) {
  PushRoute route = routePushSend(sendOf({{"t", kA}, {"U", hvx::Data(16, 1)}}), kSender, kTime, 4096);
  ASSERT_EQ(route.kind, PushRoute::Kind::single);
  ASSERT_EQ(route.targets.size(), 1u);
  EXPECT_EQ(route.targets[0].token, kA);
  EXPECT_EQ(route.targets[0].message.find("t")->as<hvx::Data>(), kSender);
  EXPECT_EQ(route.targets[0].message.find("e")->as<int64_t>(), kTime);
}

struct RefusalCase {
  const char* name;
  hvx::ValueDictionary body;
  int64_t maxBody;
  PushRoute::Kind kind;
  int64_t code;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the bytes
// of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PushRoutingRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PushRoutingRefusalTest, Routes) {
  const RefusalCase& c = GetParam();
  PushRoute route = routePushSend(sendOf(c.body), kSender, kTime, c.maxBody);
  EXPECT_EQ(route.kind, c.kind);
  EXPECT_EQ(route.code, c.code);
  // A fan-out may hold one target per entry; the other kinds have one at most.
  if (route.kind != PushRoute::Kind::fanOut) {
    EXPECT_LE(route.targets.size(), 1u);
  }
}

// In the last case the 200-byte payload alone exceeds the limit of 100. The other bodies are far
// below 4096, so their size never decides the outcome.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PushRoutingRefusalTest,
    ::testing::Values(
        RefusalCase{"NeitherIsForTheServer", {{"x", 1}}, 4096, PushRoute::Kind::serverCommand, 0},
        RefusalCase{"EmptyFanOutHasNoTargets", {{"dtl", hvx::Value::Array{}}}, 4096, PushRoute::Kind::fanOut, 0},
        RefusalCase{"TargetsNotAnArray", {{"dtl", 3}}, 4096, PushRoute::Kind::refused, PushCodes::kMalformedSend},
        RefusalCase{"EntryNotADictionary", {{"dtl", hvx::Value::Array{1}}}, 4096, PushRoute::Kind::refused,
                    PushCodes::kMalformedSend},
        RefusalCase{"EntryWithoutToken", {{"dtl", hvx::Value::Array{hvx::ValueDictionary{{"P", hvx::Data{}}}}}}, 4096,
                    PushRoute::Kind::refused, PushCodes::kMalformedSend},
        RefusalCase{"TokenNotData", {{"t", "aa"}}, 4096, PushRoute::Kind::refused, PushCodes::kMalformedSend},
        RefusalCase{"BodyAboveTheSize", {{"t", kA}, {"P", hvx::Data(200, 0)}}, 100, PushRoute::Kind::refused,
                    PushCodes::kTooLarge}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace hvx::pushd
