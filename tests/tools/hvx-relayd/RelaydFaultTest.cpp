// hvx-relayd's per-session faults, each seen at a raw UDP client and in the session's counters.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/tools/hvx-relayd/RelaydFixture.h"

namespace hvx::test::relayd {
namespace {

struct RelaydFaultCase {
  const char* name;
  hvx::ValueDictionary faults;
  int requests;           // allocbinds sent, one after the other
  int answers;            // answers the client gets for them in all
  bool firstUnanswered;   // the first request gets no answer at all
  bool digestVerifies;    // every answer's digest verifies
  std::optional<int> errorCode;
  double earliestAnswer;  // seconds after the send, at least
  const char* counter;
  int64_t counted;
};

void PrintTo(const RelaydFaultCase& c, std::ostream* os) { *os << c.name; }

class RelaydFaultTest : public RelaydServerTest, public ::testing::WithParamInterface<RelaydFaultCase> {
 protected:
  // Polls the session's counter until it reaches `at least`, for up to two seconds.
  bool faultCounterReaches(const std::string& name, int64_t atLeast) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (counter(name) < atLeast) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

}  // namespace

TEST_P(RelaydFaultTest, IsSeenAtTheClientAndCounted) {
  const RelaydFaultCase& c = GetParam();
  ASSERT_TRUE(server_.setFaults(session_.id, c.faults));
  std::unique_ptr<RelayTestClient> a = client(RelayTestClient::Transport::udp);
  ASSERT_TRUE(a);
  int answers = 0;
  for (int i = 0; i < c.requests; ++i) {
    const hvx::Data request = relaydAllocbind(session_.token, session_.key);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(a->send(request));
    // A request the fault leaves unanswered: the relay handles a request in one turn, so once it
    // counted this one an answer would already be on its way and a short window shows that none
    // comes.
    double firstWait = 2.0;
    if (c.answers == 0 || (i == 0 && c.firstUnanswered)) {
      ASSERT_TRUE(faultCounterReaches(c.counter, i + 1)) << counter(c.counter);
      firstWait = 0.3;
    }
    // Every answer of this request (a duplicate brings two), until none comes for a while.
    for (int got = 0; got < 3; ++got) {
      std::optional<hvx::Data> bytes = a->receive(got == 0 ? firstWait : 0.3);
      if (!bytes) break;
      const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
      if (i == 0) {
        EXPECT_FALSE(c.firstUnanswered);
      }
      std::optional<RelaydAnswer> answer = relaydRead(*bytes, &request);
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->matches);
      EXPECT_GE(after, c.earliestAnswer);
      EXPECT_EQ(answer->errorCode, c.errorCode);
      if (!c.errorCode) {
        EXPECT_EQ(relaydVerifies(*bytes, session_.key), c.digestVerifies);
      }
      ++answers;
    }
  }
  EXPECT_EQ(answers, c.answers);
  EXPECT_EQ(counter(c.counter), c.counted);
  EXPECT_EQ(counter("requests"), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RelaydFaultTest,
    ::testing::Values(
        // The dropped request is not acted on: its resend is the first answered.
        RelaydFaultCase{"Drop", {{"drop", 1}}, 2, 1, true, true, std::nullopt, 0, "dropped", 1},
        RelaydFaultCase{"Delay", {{"delay", 400}}, 1, 1, false, true, std::nullopt, 0.35, "delayed", 1},
        RelaydFaultCase{"Duplicate", {{"duplicate", 1}}, 2, 3, false, true, std::nullopt, 0, "duplicated", 1},
        RelaydFaultCase{"WrongDigest", {{"wrongDigest", 1}}, 1, 1, false, false, std::nullopt, 0, "wrongDigests", 1},
        RelaydFaultCase{"ErrorCode", {{"errorCode", 508}}, 2, 2, false, true, 508, 0, "scriptedErrors", 2},
        RelaydFaultCase{"Silence", {{"silence", true}}, 3, 0, true, true, std::nullopt, 0, "silenced", 3}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(RelaydServerTest, FaultsOfAnUnknownSessionOrOutOfRangeAreRefused) {
  EXPECT_EQ(server_.admin().post("/admin/faults", {{"session", "0F6C1D2E-3A4B-4C5D-8E9F-00112233AA01"}}).status, 404);
  EXPECT_EQ(server_.admin().post("/admin/faults", {{"session", session_.id}, {"errorCode", 200}}).status, 400);
  EXPECT_EQ(server_.admin().post("/admin/faults", {{"session", session_.id}, {"drop", -1}}).status, 400);
  EXPECT_EQ(server_.admin().post("/admin/faults", {{"session", session_.id}, {"silence", 3}}).status, 400);
}

}  // namespace hvx::test::relayd
