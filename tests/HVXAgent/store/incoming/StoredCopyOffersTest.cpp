// Which stored copies that clients got without acknowledging them are offered again: the table
// on its own, and the receive path noting what it handed to the clients.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/store/incoming/StoredCopyOffers.h"
#include "tests/HVXAgent/store/incoming/RemoteMessagesFixture.h"

namespace incoming_test {
namespace {

using Offers = hvx::store::StoredCopyOffers;
using GUIDs = std::set<std::string>;

// Runs one table of steps against a single offers object, so each step depends on the state left
// by those before it. c1 is handed on, then its service is left without clients, then c2 is handed
// on: the next take gives c1 alone, because c2 came after the departure.
TEST(StoredCopyOffersTable, ACopyIsOfferedOnceAfterItsServiceWasLeftWithoutClients) {
  struct Step {
    const char* what;
    enum { handOn, vacate, take } kind;
    std::string service;
    std::string guid;  // handOn
    GUIDs taken;       // take: what it gives
  };
  // Order matters here: moving or removing a step changes what later takes must give.
  const std::vector<Step> steps = {
      {"handed on, the clients still there", Step::handOn, "s", "c1", {}},
      {"nothing to offer while a client holds it", Step::take, "s", "", {}},
      {"another service left", Step::vacate, "other", "", {}},
      {"still held", Step::take, "s", "", {}},
      {"its service left", Step::vacate, "s", "", {}},
      {"handed on after the departure", Step::handOn, "s", "c2", {}},
      {"only the copy its departed clients had", Step::take, "s", "", {"c1"}},
      {"taken copies are not offered twice", Step::take, "s", "", {}},
      {"offered, handed on again", Step::handOn, "s", "c1", {}},
      {"the service left again", Step::vacate, "s", "", {}},
      {"both, for a set-up of that service only", Step::take, "other", "", {}},
      {"both", Step::take, "s", "", {"c1", "c2"}},
  };
  Offers offers;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    switch (step.kind) {
      case Step::handOn: offers.noteHandedOn(step.service, step.guid); break;
      case Step::vacate: offers.noteServicesLeftWithoutClients({step.service}); break;
      // A take that expects an empty set still matters: it shows that asking too early neither
      // gives a copy nor loses it for a later take.
      case Step::take: EXPECT_EQ(offers.takeCopiesToOfferAgain({step.service}), step.taken); break;
    }
  }
  // Taking removes copies from the table, so nothing remains after the last step took both.
  EXPECT_EQ(offers.size(), 0u);
}

TEST(StoredCopyOffersTable, TheOldestHandOverIsForgottenPastTheLimit) {
  Offers offers;
  // The bound is inclusive, so kMaxCopies + 1 copies are noted, "copy-0" up to "copy-" plus the
  // limit. The last one exceeds the limit by one and pushes out "copy-0".
  for (size_t i = 0; i <= Offers::kMaxCopies; ++i) offers.noteHandedOn("s", "copy-" + std::to_string(i));
  // Noting a copy that is already held must neither grow the table nor push out another copy,
  // which the two size checks confirm.
  offers.noteHandedOn("s", "copy-1");  // handed on again: now the newest
  EXPECT_EQ(offers.size(), Offers::kMaxCopies);
  offers.noteServicesLeftWithoutClients({"s"});
  const GUIDs taken = offers.takeCopiesToOfferAgain({"s"});
  EXPECT_EQ(taken.size(), Offers::kMaxCopies);
  EXPECT_FALSE(taken.count("copy-0"));
  EXPECT_TRUE(taken.count("copy-1"));
  EXPECT_TRUE(taken.count("copy-" + std::to_string(Offers::kMaxCopies)));
}

// Adds an offers table to the receive path, so a test can see which stored copies the receiver
// noted as handed on.
class StoredCopyOffersReceive : public IncomingFixture {
 protected:
  void SetUp() override {
    IncomingFixture::SetUp();
    // Comes after the base `SetUp`, which creates the receiver. The test keeps its own hold on the
    // same table to report departures and take copies.
    incoming_->setStoredCopyOffers(offers_);
  }
  // Argument 1 of a message event is its storage GUID; an event without one gives an empty string
  // and keeps its place.
  std::vector<std::string> eventStorageGUIDs() const {
    std::vector<std::string> guids;
    for (const Value::Array& arguments : eventsOf(kMessageEvent)) {
      guids.push_back(arguments.size() > 1 ? arguments[1].as<std::string>().value_or("") : "");
    }
    return guids;
  }
  std::shared_ptr<Offers> offers_ = std::make_shared<Offers>();
};

TEST_F(StoredCopyOffersReceive, TheCopyWhoseEventReachedTheClientsIsOfferedAgainAndNothingElse) {
  const ValueDictionary message = push(227, {{"text", Value("kept")}}, 7);
  deliver(message);
  ASSERT_EQ(eventStorageGUIDs().size(), 1u);
  const std::string stored = eventStorageGUIDs()[0];
  ASSERT_FALSE(stored.empty());

  // An empty message is dropped with its copy, never handed on; so is one while broadcasts are
  // refused.
  deliver(push(227, {}, 8));
  daemon_->setRefusesBroadcasts(true);
  deliver(push(227, {{"text", Value("refused")}}, 9));
  // Accepting broadcasts again is needed for the replay below to produce an event.
  daemon_->setRefusesBroadcasts(false);

  offers_->noteServicesLeftWithoutClients({kTopic});
  // Exactly one GUID shows that neither the empty nor the refused message entered the table.
  EXPECT_EQ(offers_->takeCopiesToOfferAgain({kTopic}), GUIDs{stored});

  // Replayed under its storage GUID, it is handed on again, and offered again only after the
  // next departure.
  guids_->seen.clear();
  // Passes the existing storage GUID, so the second event carries the same GUID as the first.
  incoming_->_processIncomingRemoteMessageForTopicFromIDStoredGuidMessageContext(message, kTopic, kSender, stored,
                                                                                nullptr);
  engine_.runReady();
  EXPECT_EQ(eventStorageGUIDs(), (std::vector<std::string>{stored, stored}));
  // The replay noted the copy as held by present clients, so it is withheld until the second
  // departure below.
  EXPECT_EQ(offers_->takeCopiesToOfferAgain({kTopic}), GUIDs{});
  offers_->noteServicesLeftWithoutClients({kTopic});
  EXPECT_EQ(offers_->takeCopiesToOfferAgain({kTopic}), GUIDs{stored});
}

}  // namespace
}  // namespace incoming_test
