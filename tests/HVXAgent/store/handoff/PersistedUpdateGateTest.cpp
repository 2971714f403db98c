// The caller's updates around code 11: what the send reports before the gate opens waits and
// follows code 11 in order; afterwards updates pass straight through; only the first opening
// sends code 11.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "HVXAgent/store/handoff/PersistedUpdateGate.h"

namespace {

// One call as the caller hears it. The error is left out because these tests pass none, and the
// defaulted comparison lets whole sequences be compared at once.
struct GateUpdate {
  int64_t code;
  bool lastCall;
  bool operator==(const GateUpdate&) const = default;
};

struct GateRecorder {
  std::vector<GateUpdate> heard;
  // The completion captures this recorder by pointer, so the recorder must outlive the gate and
  // its copies. The tests declare it first for that reason.
  hvx::store::SendCompletion completion() {
    return [this](int64_t code, const std::optional<HVXError>&, bool lastCall) { heard.push_back({code, lastCall}); };
  }
};

void sendPersisted(const hvx::store::SendCompletion& completion) { completion(11, std::nullopt, false); }

}  // namespace

// Whatever the split around the opening, the caller must hear code 11 first and then the updates
// in the order they were reported.
TEST(PersistedUpdateGateTest, UpdatesBeforeTheOpeningFollowCodeElevenInOrder) {
  struct Case {
    const char* name;
    std::vector<GateUpdate> before;
    std::vector<GateUpdate> after;
  };
  const std::vector<Case> cases = {
      {"nothing reported before the disk", {}, {{0, false}, {0, true}}},
      {"the acknowledgement before, the final after", {{0, false}}, {{0, true}}},
      {"the whole send before", {{0, false}, {0, false}, {0, true}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRecorder recorder;
    auto gate = hvx::store::PersistedUpdateGate::create(recorder.completion());
    hvx::store::SendCompletion gated = gate->completion();
    for (const GateUpdate& update : c.before) gated(update.code, std::nullopt, update.lastCall);
    EXPECT_TRUE(recorder.heard.empty());
    gate->open(sendPersisted);
    // The second opening must add nothing; otherwise {11, false} would be heard twice and the
    // comparison below would fail.
    gate->open(sendPersisted);
    for (const GateUpdate& update : c.after) gated(update.code, std::nullopt, update.lastCall);
    // For the second case this builds {11, false}, {0, false}, {0, true}.
    std::vector<GateUpdate> expected{{11, false}};
    expected.insert(expected.end(), c.before.begin(), c.before.end());
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(recorder.heard, expected);
  }
}

// Covers an update that arrives from inside the opening itself, while an earlier one is still
// held.
TEST(PersistedUpdateGateTest, AnUpdateDuringTheOpeningWaitsForTheOnesBeforeIt) {
  GateRecorder recorder;
  auto gate = hvx::store::PersistedUpdateGate::create(recorder.completion());
  hvx::store::SendCompletion gated = gate->completion();
  gated(0, std::nullopt, false);
  // The final update arrives while code 11 is being passed on.
  gate->open([&](const hvx::store::SendCompletion& completion) {
    completion(11, std::nullopt, false);
    // If this passed straight through, the caller would hear the final update before the
    // acknowledgement held since before the opening.
    gated(0, std::nullopt, true);
  });
  EXPECT_EQ(recorder.heard, (std::vector<GateUpdate>{{11, false}, {0, false}, {0, true}}));
}

TEST(PersistedUpdateGateTest, WithoutACallerNothingIsPassedOn) {
  auto gate = hvx::store::PersistedUpdateGate::create(nullptr);
  // With no caller the gate hands out an empty completion, so whoever uses it has to test it
  // before calling.
  EXPECT_FALSE(gate->completion());
  bool persistedRan = false;
  gate->open([&](const hvx::store::SendCompletion&) { persistedRan = true; });
  // The function given to open() is not run either, as nobody is there to hear code 11.
  EXPECT_FALSE(persistedRan);
}
