// The four feature states the controller publishes in the daemon process.
#include <string>
#include <vector>

#include "HVXAgent/regcontroller/RegistrationFeatureStates.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/notify/NotifyFileName.h"
#include "platform/notify/NotifyStateDirectory.h"
#include "platform/notify/QLUserScopedNotification.h"
#include "tests/HVXAgent/regcontroller/ControllerFixture.h"

namespace regcontroller_test {
namespace {

using Flags = hvx::regcontroller::RegistrationFeatureStates::Flags;

// The order here fixes the positions in states() and generations(). A result of 0, 0, 1, 0
// therefore means that only the Pellux state is raised.
const char* const kNames[] = {"kQalmoChangedNotification", "kScreenSharingChangedNotification",
                              "kPelluxChangedNotification", "kCallingChangedNotification"};

// The published states are read back from the notify directory under the temporary root, so these
// tests see what another process would see, not the controller's own memory.
class FeatureStatesTest : public ControllerTest {
 protected:
  // The name is made user scoped before it becomes a file name, and the result is dereferenced
  // unchecked, so the names used here must be ones forName accepts.
  platform::NotifyRecord read(const char* name) const {
    return platform::NotifyStateDirectory(root_.path() / "run" / "notify")
        .read(*platform::NotifyFileName::forName(QLUserScopedNotification(name)));
  }
  std::vector<uint64_t> states() const {
    std::vector<uint64_t> out;
    for (const char* name : kNames) out.push_back(read(name).state);
    return out;
  }
  // The generation moves by one with each post, even if the state keeps its value. That makes it
  // the way to tell a repeated post from no post.
  std::vector<uint64_t> generations() const {
    std::vector<uint64_t> out;
    for (const char* name : kNames) out.push_back(read(name).generation);
    return out;
  }
};

// flagsFor works on a plain list of records, so this test needs no controller and no notify
// directory.
TEST_F(FeatureStatesTest, TheFamiliesOfTheTrackedRecordsRaiseTheirFlags) {
  struct Case {
    const char* name;
    std::vector<RecordShape> tracked;
    Flags flags;
  };
  // The default shape is a Qalmo account record. The other three differ in service type, which
  // picks the flag, and in main ID, which keeps the records distinct.
  const RecordShape qalmo{};
  const RecordShape pellux{.serviceType = "Pellux", .mainID = "p@example.com"};
  const RecordShape calling{.serviceType = "com.vexlo.private.kq", .mainID = "c@example.com"};
  const RecordShape screenSharing{.serviceType = "com.vexlo.private.ferrix.screensharing", .mainID = "s@example.com"};
  const Case cases[] = {
      {"nothing tracked", {}, {}},
      {"one Qalmo record", {qalmo}, {.qalmo = true}},
      {"every family", {qalmo, pellux, calling, screenSharing},
       {.qalmo = true, .screenSharing = true, .pellux = true, .calling = true}},
      {"a phone record counts", {{.type = 0, .serviceType = "Calling"}}, {.calling = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Registration> records;
    for (const RecordShape& shape : c.tracked) records.push_back(make(shape));
    EXPECT_EQ(hvx::regcontroller::RegistrationFeatureStates::flagsFor(records), c.flags);
  }

  // An account record registered with nothing but the sentinel alias raises nothing; a phone
  // record holding it still counts.
  Registration sentinel = make(qalmo);
  // The alias is spelled out here instead of taken from the constant, so the check fails if this
  // exact text is no longer recognized.
  sentinel->setUris(std::vector<std::string>{"__HVX_SENTINEL_ALIAS__"});
  EXPECT_EQ(hvx::regcontroller::RegistrationFeatureStates::flagsFor({sentinel}), Flags{});
  // One real URI beside the sentinel is enough for an account record to count again.
  sentinel->setUris(std::vector<std::string>{std::string(kHVXServiceDefaultsSentinelAlias), "mailto:a@example.com"});
  EXPECT_EQ(hvx::regcontroller::RegistrationFeatureStates::flagsFor({sentinel}), Flags{.qalmo = true});
  Registration phoneSentinel = make({.type = 0});
  phoneSentinel->setUris(std::vector<std::string>{std::string(kHVXServiceDefaultsSentinelAlias)});
  EXPECT_EQ(hvx::regcontroller::RegistrationFeatureStates::flagsFor({phoneSentinel}), Flags{.qalmo = true});
}

// In the daemon every change of the tracked list sets and posts all four, changed or not.
TEST_F(FeatureStatesTest, TheDaemonSetsAndPostsAllFourAtEveryChange) {
  // The daemon flag has to be set before the controller is built, because building it already
  // publishes: all four states are 0 but their generations are 1.
  hvx::setRunningInDaemonForTesting(true);
  makeController();
  EXPECT_EQ(states(), (std::vector<uint64_t>{0, 0, 0, 0}));
  EXPECT_EQ(generations(), (std::vector<uint64_t>{1, 1, 1, 1}));

  Registration pellux = make({.serviceType = "Pellux"});
  controller_->startTrackingRegistration(pellux);
  // Only the third state rises, yet all four generations go from 1 to 2.
  EXPECT_EQ(states(), (std::vector<uint64_t>{0, 0, 1, 0}));
  EXPECT_EQ(generations(), (std::vector<uint64_t>{2, 2, 2, 2}));

  controller_->startTrackingRegistration(pellux);  // the same record again: nothing changes
  EXPECT_EQ(generations(), (std::vector<uint64_t>{3, 3, 3, 3}));

  // Untracking the only record lowers its flag again and posts a fourth time.
  controller_->stopTrackingRegistration(pellux);
  EXPECT_EQ(states(), (std::vector<uint64_t>{0, 0, 0, 0}));
  EXPECT_EQ(generations(), (std::vector<uint64_t>{4, 4, 4, 4}));
}

// The tracked record would raise the Qalmo flag in the daemon. Here the generations stay at 0, so
// not even the post made while building the controller takes place.
TEST_F(FeatureStatesTest, OutsideTheDaemonNothingIsPublished) {
  hvx::setRunningInDaemonForTesting(false);
  makeController();
  controller_->startTrackingRegistration(make({}));
  EXPECT_EQ(generations(), (std::vector<uint64_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace regcontroller_test
