// What the controller's listeners hear: guarded delivery over a copy of the list, disabled
// records left out.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/HVXAgent/regcontroller/ControllerFixture.h"

namespace regcontroller_test {
namespace {

using Calls = std::vector<std::string>;

// Builds the controller for each test, with listener_ already attached. The tests then call the
// controller's notify methods directly, so no record has to go through a registration.
class ControllerEventsTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    makeController();
  }
};

// A listener that throws on every event it hears.
struct ThrowingListener final : RecordingListener {
  // RecordingListener sends all its callbacks through note(), so this one override makes every
  // event throw. It records first, which lets a test see that the event did arrive.
  void note(std::string event, Registration r) override {
    RecordingListener::note(std::move(event), std::move(r));
    throw std::runtime_error("listener failed");
  }
};

TEST_F(ControllerEventsTest, AThrowingListenerIsLoggedAndTheLaterOnesStillHear) {
  auto thrower = std::make_shared<ThrowingListener>();
  auto later = std::make_shared<RecordingListener>();
  controller_->removeListener(listener_.get());
  // The order matters: the thrower stands ahead of the other listener, so the later one hears the
  // event only if delivery goes on after the exception.
  controller_->addListener(thrower);
  controller_->addListener(later);

  controller_->_notifyRegistrationSuccess(make({}));
  EXPECT_EQ(thrower->events, Calls{"succeeded"});
  EXPECT_EQ(later->events, Calls{"succeeded"});
  bool warned = false;
  for (const hvx::LogRecord& record : log_->records()) {
    // Checks the start and the end of the line, which name the exception's text and the callback
    // that was running. What stands between the angle brackets is left open.
    warned |= record.level == hvx::LogLevel::Warning && record.text.starts_with("Exception: listener failed in handler: <") &&
              record.text.ends_with("> while executing: registrationControllerRegistrationSucceeded");
  }
  EXPECT_TRUE(warned);
}

TEST_F(ControllerEventsTest, AListenerRemovingItselfHearsThatEventAndNoLaterOne) {
  struct Leaving final : RecordingListener {
    HVXVexloRegistrationController* controller = nullptr;
    void note(std::string event, Registration r) override {
      RecordingListener::note(std::move(event), std::move(r));
      // Removes itself while the controller is still delivering, which would disturb a walk over
      // the live list.
      controller->removeListener(this);
    }
  };
  auto leaving = std::make_shared<Leaving>();
  leaving->controller = controller_.get();
  controller_->addListener(leaving);
  controller_->_notifyRegistrationUpdated(make({}));
  // The second event reaches only listener_, so the counts end at one and two.
  controller_->_notifyRegistrationUpdated(make({}));
  EXPECT_EQ(leaving->events, Calls{"updated"});
  EXPECT_EQ(listener_->events, (Calls{"updated", "updated"}));
}

TEST_F(ControllerEventsTest, AListenerAddedTwiceHearsEachEventOnce) {
  // listener_ was attached in SetUp, so this is its second adding.
  controller_->addListener(listener_);
  controller_->_notifyNeedsNewRegistration();
  controller_->_notifyDeregistrationStarting(make({}));
  EXPECT_EQ(listener_->events, (Calls{"needsNew", "deregistrationWillStart"}));
}

TEST_F(ControllerEventsTest, EventsAboutADisabledRecordAreDroppedWithTheirLine) {
  struct Case {
    const char* name;
    std::function<void(const Registration&)> notify;
    const char* line;  // null: the event does not check
    const char* event;
  };
  auto c = controller_;
  const Case cases[] = {
      {"updated", [c](const Registration& r) { c->_notifyRegistrationUpdated(r); },
       "Ignoring registration updated, registration is disabled: ", "updated"},
      {"will start", [c](const Registration& r) { c->_notifyRegistrationStarting(r); },
       "Ignoring registration starting, registration is disabled: ", "willStart"},
      {"succeeded", [c](const Registration& r) { c->_notifyRegistrationSuccess(r); },
       "Ignoring registration success, registration is disabled: ", "succeeded"},
      {"failed", [c](const Registration& r) { c->_notifyRegistrationFailureErrorInfo(r, 9, hvx::Value()); },
       "Ignoring registration failure, registration is disabled: ", "failed 9"},
      {"deregistration", [c](const Registration& r) { c->_notifyDeregistrationStarting(r); }, nullptr,
       "deregistrationWillStart"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Events and log are emptied for each row, so no row can pass on what an earlier one left
    // behind.
    listener_->events.clear();
    log_->clear();
    // Type 0 is the kind of record whose success resets the SMS count, and status 6 is a value
    // that must survive. Both make wrongly handled events visible.
    Registration record = make({.type = 0, .status = 6});
    record->setIsDisabled(true);
    row.notify(record);
    if (row.line) {
      EXPECT_TRUE(listener_->events.empty());
      EXPECT_TRUE(logged(row.line));
      EXPECT_EQ(record->registrationStatus(), 6) << "a disabled record is left as it is";
    } else {
      // Deregistration is still announced for a disabled record.
      EXPECT_EQ(listener_->events, Calls{row.event});
    }
  }
  // The journal is not cleared between rows, so one check at the end covers all of them.
  EXPECT_TRUE(std::find(journal_.calls.begin(), journal_.calls.end(), "sms.resetSMSCounter") == journal_.calls.end());
}

TEST_F(ControllerEventsTest, AllSucceededLeavesOutDisabledRecordsAndIsSentEvenEmpty) {
  Registration disabled = make({});
  disabled->setIsDisabled(true);
  Registration enabled = make({.mainID = "b@example.com"});
  controller_->_notifyAllRegistrationSuccess({disabled, enabled});
  // Filtering leaves nothing here, yet the event is still expected, with an empty list:
  // "allSucceeded 0".
  controller_->_notifyAllRegistrationSuccess({disabled});
  EXPECT_EQ(listener_->events, (Calls{"allSucceeded 1", "allSucceeded 0"}));
  ASSERT_EQ(listener_->allSucceeded.size(), 2u);
  EXPECT_EQ(listener_->allSucceeded[0], std::vector<Registration>{enabled});
  EXPECT_TRUE(logged("Ignoring succeeded registration, registration is disabled: "));
}

// After the listeners, a registered phone record resets the identification center's SMS count.
TEST_F(ControllerEventsTest, APhoneRecordsSuccessResetsTheSMSCount) {
  // The default record is not a phone record, so its success must leave the journal empty. Only
  // the next one, with type 0, may add the reset.
  controller_->_notifyRegistrationSuccess(make({}));
  EXPECT_TRUE(journal_.calls.empty());
  controller_->_notifyRegistrationSuccess(make({.type = 0}));
  EXPECT_EQ(journal_.calls, Calls{"sms.resetSMSCounter"});
  EXPECT_EQ(listener_->events, (Calls{"succeeded", "succeeded"}));
}

}  // namespace
}  // namespace regcontroller_test
