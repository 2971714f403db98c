#include "platform/instances/Instances.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/instances/SharedInstance.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"

using hvx::Instances;

namespace {

// Silences the logger's standard error output for a test, then clears the table and the logger
// settings. TearDown runs after the test body has returned, so an instance whose destructor uses a
// local of the test must be released earlier, inside the body.
class InstancesTest : public ::testing::Test {
 protected:
  void SetUp() override { hvx::Logger::shared().setStandardErrorLoggingEnabled(false); }
  void TearDown() override {
    Instances::resetForTesting();
    hvx::Logger::shared().resetSettingsForTesting();
  }
};

struct Counted {
  int serial;
};

TEST_F(InstancesTest, FirstUseCreatesAndLaterUsesShareIt) {
  int calls = 0;
  // The serial is the number of the factory run: the first run gives 1, and a second would give a
  // different object with 2.
  Instances::installFactoryForTesting<Counted>([&] { return std::make_shared<Counted>(Counted{++calls}); });
  auto first = Instances::sharedInstance<Counted>();
  auto second = Instances::sharedInstance<Counted>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(calls, 1);
}

struct Refusing {};

TEST_F(InstancesTest, RefusalIsRememberedUntilReset) {
  int calls = 0;
  // The return type is spelled out because a lone return of nullptr would make the lambda return
  // std::nullptr_t, not a shared_ptr.
  Instances::installFactoryForTesting<Refusing>([&]() -> std::shared_ptr<Refusing> {
    ++calls;
    return nullptr;
  });
  EXPECT_EQ(Instances::sharedInstance<Refusing>(), nullptr);
  EXPECT_EQ(Instances::sharedInstance<Refusing>(), nullptr);
  EXPECT_EQ(calls, 1) << "a refused creation is not tried again";
  // The reset clears both the remembered refusal and the test's factory, so a new factory has to
  // follow. It counts in the same variable, which goes from 1 to 2.
  Instances::resetForTesting();
  Instances::installFactoryForTesting<Refusing>([&]() -> std::shared_ptr<Refusing> {
    ++calls;
    return std::make_shared<Refusing>();
  });
  EXPECT_NE(Instances::sharedInstance<Refusing>(), nullptr);
  EXPECT_EQ(calls, 2);
}

struct Wired {
  std::string by;
};

TEST_F(InstancesTest, ResetGivesAFreshInstanceAndDropsTheTestsOverrides) {
  // This goes in through setFactory and so plays the program's own wiring; the test factory
  // installed further down only covers it until the next reset.
  Instances::setFactory<Wired>([] { return std::make_shared<Wired>(Wired{"program"}); });
  auto first = Instances::sharedInstance<Wired>();
  std::weak_ptr<Wired> watch = first;
  // Gives up the test's own reference, so the table holds the last one and the weak pointer shows
  // whether the reset let go of it.
  first.reset();
  Instances::resetForTesting();
  EXPECT_TRUE(watch.expired()) << "reset releases the instance";
  auto fresh = Instances::sharedInstance<Wired>();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->by, "program");

  Instances::resetForTesting();
  Instances::installFactoryForTesting<Wired>([] { return std::make_shared<Wired>(Wired{"test"}); });
  EXPECT_EQ(Instances::sharedInstance<Wired>()->by, "test");
  Instances::resetForTesting();
  EXPECT_EQ(Instances::sharedInstance<Wired>()->by, "program") << "the program's factory survives a reset";

  // A reset leaves setFactory's entry in place, so the test takes it back by hand or it would
  // carry over into later tests.
  Instances::resetForTesting();
  Instances::setFactory<Wired>(nullptr);
}

struct Released {
  int serial;
};

TEST_F(InstancesTest, ReleasingOneClassMakesItAgainAndLeavesTheOthers) {
  int calls = 0;
  Instances::installFactoryForTesting<Released>([&] { return std::make_shared<Released>(Released{++calls}); });
  Instances::installFactoryForTesting<Counted>([] { return std::make_shared<Counted>(Counted{7}); });
  auto other = Instances::sharedInstance<Counted>();
  // The shared_ptr returned here is a temporary that dies with the statement, which leaves the
  // table as sole owner; otherwise the release below could not expire the weak pointer.
  std::weak_ptr<Released> first = Instances::sharedInstance<Released>();
  Instances::releaseForTesting<Released>();
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(Instances::sharedInstance<Released>()->serial, 2) << "the factory stays and runs again";
  EXPECT_EQ(Instances::sharedInstance<Counted>(), other);

  // A null installed by hand acts as a refusal and does not run the factory. The count therefore
  // stays at 2, and the next real creation, after the release, gives serial 3.
  Instances::installForTesting<Released>(nullptr);
  EXPECT_EQ(Instances::sharedInstance<Released>(), nullptr);
  Instances::releaseForTesting<Released>();
  EXPECT_EQ(Instances::sharedInstance<Released>()->serial, 3) << "a refusal is forgotten";
}

// The virtual name tells the real object from the fake through a pointer to the base, which is the
// type the table is asked for.
struct Faked {
  virtual ~Faked() = default;
  virtual std::string name() const { return "real"; }
};
struct Fake : Faked {
  std::string name() const override { return "fake"; }
};

TEST_F(InstancesTest, InstalledFakeReplacesTheFactoryUntilReset) {
  int calls = 0;
  Instances::setFactory<Faked>([&] {
    ++calls;
    return std::make_shared<Faked>();
  });
  auto fake = std::make_shared<Fake>();
  Instances::installForTesting<Faked>(fake);
  EXPECT_EQ(Instances::sharedInstance<Faked>(), fake);
  // The program's factory is in place, yet it did not run: an installed object answers the request
  // first.
  EXPECT_EQ(calls, 0);
  Instances::resetForTesting();
  EXPECT_EQ(Instances::sharedInstance<Faked>()->name(), "real");
  Instances::installForTesting<Faked>(nullptr);
  EXPECT_EQ(Instances::sharedInstance<Faked>(), nullptr) << "a null fake stands for a refusal";
  Instances::resetForTesting();
  // This factory holds a reference to the local calls and would survive the fixture's reset, so it
  // is removed before the test returns.
  Instances::setFactory<Faked>(nullptr);
}

struct Unwired {};

TEST_F(InstancesTest, NoFactoryGivesNullAndOneWarning) {
  auto recording = std::make_shared<hvx::RecordingLogSink>();
  // Routes log records to the recording sink for the rest of this test, so the warning can be
  // counted and read.
  hvx::ScopedLogSink scoped(recording);
  EXPECT_EQ(Instances::sharedInstance<Unwired>(), nullptr);
  EXPECT_EQ(Instances::sharedInstance<Unwired>(), nullptr);
  auto records = recording->records();
  // Two requests were made but one record is expected: the warning is not repeated for the same
  // class.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "Warning");
  EXPECT_NE(records[0].text.find("Unwired"), std::string::npos) << records[0].text;
  // No reset comes before this, which shows that the earlier null answers left nothing behind that
  // blocks a later factory.
  Instances::installFactoryForTesting<Unwired>([] { return std::make_shared<Unwired>(); });
  EXPECT_NE(Instances::sharedInstance<Unwired>(), nullptr) << "a missing factory is not remembered as a refusal";
}

struct Inner {};
struct Outer {
  std::shared_ptr<Inner> inner;
};

TEST_F(InstancesTest, NestedCreationWorks) {
  Instances::installFactoryForTesting<Inner>([] { return std::make_shared<Inner>(); });
  Instances::installFactoryForTesting<Outer>(
      [] { return std::make_shared<Outer>(Outer{Instances::sharedInstance<Inner>()}); });
  auto outer = Instances::sharedInstance<Outer>();
  ASSERT_NE(outer, nullptr);
  // The Inner made while Outer was being created went into the table like any other, so a direct
  // request finds the same object.
  EXPECT_EQ(outer->inner, Instances::sharedInstance<Inner>());
}

struct Looked {};

// Looking for an instance never makes it: not before first use, not after a refusal, and an
// installed fake or a made instance is what it finds, until reset.
TEST_F(InstancesTest, ExistingInstanceNeverRunsTheFactory) {
  int calls = 0;
  Instances::installFactoryForTesting<Looked>([&] {
    ++calls;
    return std::make_shared<Looked>();
  });
  EXPECT_EQ(Instances::existingInstance<Looked>(), nullptr);
  EXPECT_EQ(calls, 0);
  auto made = Instances::sharedInstance<Looked>();
  EXPECT_EQ(Instances::existingInstance<Looked>(), made);
  // Drops the made instance and the counting factory together, so the lookup that follows finds
  // nothing.
  Instances::resetForTesting();
  EXPECT_EQ(Instances::existingInstance<Looked>(), nullptr);

  auto fake = std::make_shared<Looked>();
  Instances::installForTesting<Looked>(fake);
  EXPECT_EQ(Instances::existingInstance<Looked>(), fake);
  Instances::resetForTesting();

  Instances::installFactoryForTesting<Looked>([]() -> std::shared_ptr<Looked> { return nullptr; });
  EXPECT_EQ(Instances::sharedInstance<Looked>(), nullptr);
  EXPECT_EQ(Instances::existingInstance<Looked>(), nullptr);
  // The refusing factory does not touch calls, so the 1 is still the single run of the first
  // factory; none of the lookups added to it.
  EXPECT_EQ(calls, 1);
}

// Each records its release; the last one also reaches for the first while it goes.
struct Releases {
  // Keeps a bare pointer to the log, so the vector must outlive the object.
  Releases(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  // Without copies, each object made by a factory writes its name exactly once.
  Releases(const Releases&) = delete;
  ~Releases() { log->push_back(name); }
  std::vector<std::string>* log;
  std::string name;
};
struct First : Releases {
  using Releases::Releases;
};
struct Second : Releases {
  using Releases::Releases;
};
struct Third : Releases {
  using Releases::Releases;
  // A derived destructor's body runs before its base destructor, so this entry lands in the log
  // ahead of "third". It also calls into the table in the middle of a reset, which works only if
  // the reset holds no lock while it destroys an instance and still keeps First.
  ~Third() { log->push_back(Instances::sharedInstance<First>() ? "first still there" : "first gone"); }
};

TEST_F(InstancesTest, ResetReleasesInReverseOrderOfCreation) {
  std::vector<std::string> log;
  Instances::installFactoryForTesting<First>([&] { return std::make_shared<First>(&log, "first"); });
  Instances::installFactoryForTesting<Second>([&] { return std::make_shared<Second>(&log, "second"); });
  Instances::installFactoryForTesting<Third>([&] { return std::make_shared<Third>(&log, "third"); });
  Instances::sharedInstance<First>();
  Instances::sharedInstance<Second>();
  Instances::sharedInstance<Third>();
  // Reset here and not in TearDown, because the destructors write to log, which is gone once the
  // body returns.
  Instances::resetForTesting();
  // Creation ran First, Second, Third, so release runs backwards. Third adds "first still there"
  // and then its own name, after which "second" and "first" follow.
  EXPECT_EQ(log, (std::vector<std::string>{"first still there", "third", "second", "first"}));
}

struct Throwing {};

TEST_F(InstancesTest, FactoryThatThrowsLeavesTheEntryAsItWas) {
  int calls = 0;
  Instances::installFactoryForTesting<Throwing>([&]() -> std::shared_ptr<Throwing> {
    if (++calls == 1) throw std::runtime_error("first try fails");
    return std::make_shared<Throwing>();
  });
  // The exception passes through sharedInstance to the caller. The entry is left neither refused
  // nor marked as being created, so the next request runs the factory again without a reset, which
  // brings calls to 2.
  EXPECT_THROW(Instances::sharedInstance<Throwing>(), std::runtime_error);
  EXPECT_NE(Instances::sharedInstance<Throwing>(), nullptr);
  EXPECT_EQ(calls, 2);
}

// The struct passes itself as the template argument, so the inherited static sharedInstance knows
// which class to ask the table for.
struct Daemonish : hvx::SharedInstance<Daemonish> {};

TEST_F(InstancesTest, SharedInstanceHelperAsksTheTable) {
  auto made = std::make_shared<Daemonish>();
  Instances::installForTesting<Daemonish>(made);
  EXPECT_EQ(Daemonish::sharedInstance(), made);
}

// ---- creation that asks for the object being created ----

struct SelfAsking {};
struct CycleA {};
struct CycleB {};
struct CrossA {};
struct CrossB {};

// The threadsafe style starts the test program afresh for the child process instead of only
// forking, which matters where threads are involved, as in the last test.
class InstancesDeathTest : public InstancesTest {
 protected:
  void SetUp() override {
    InstancesTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(InstancesDeathTest, AskingForItselfAbortsWithItsName) {
  // Installing and asking both happen inside the statement, which runs in the child, so the
  // parent's table stays untouched. The wildcards in the pattern leave room for a namespace in
  // front of the type name.
  EXPECT_DEATH(
      {
        Instances::installFactoryForTesting<SelfAsking>([] {
          Instances::sharedInstance<SelfAsking>();
          return std::make_shared<SelfAsking>();
        });
        Instances::sharedInstance<SelfAsking>();
      },
      "creation of .*SelfAsking asks for .*SelfAsking");
}

TEST_F(InstancesDeathTest, CycleThroughAnotherClassAbortsWithTheName) {
  // One thread goes from CycleA to CycleB and back to CycleA. The request that closes the loop is
  // for CycleA, which is why the message names that class on both sides.
  EXPECT_DEATH(
      {
        Instances::installFactoryForTesting<CycleA>([] {
          Instances::sharedInstance<CycleB>();
          return std::make_shared<CycleA>();
        });
        Instances::installFactoryForTesting<CycleB>([] {
          Instances::sharedInstance<CycleA>();
          return std::make_shared<CycleB>();
        });
        Instances::sharedInstance<CycleA>();
      },
      "creation of .*CycleA asks for .*CycleA");
}

// Thread 1 makes CrossA, which needs CrossB; thread 2 makes CrossB, which needs CrossA. Each
// factory goes on only once both have begun, so the cycle spans two threads.
void createAcrossTwoThreads() {
  std::promise<void> aStarted;
  std::promise<void> bStarted;
  std::shared_future<void> aFuture = aStarted.get_future().share();
  std::shared_future<void> bFuture = bStarted.get_future().share();
  Instances::installFactoryForTesting<CrossA>([&] {
    aStarted.set_value();
    // Both creations are under way past this point, so the request below meets a class that the
    // other thread is still creating.
    bFuture.wait();
    Instances::sharedInstance<CrossB>();
    return std::make_shared<CrossA>();
  });
  Instances::installFactoryForTesting<CrossB>([&] {
    bStarted.set_value();
    aFuture.wait();
    Instances::sharedInstance<CrossA>();
    return std::make_shared<CrossB>();
  });
  std::thread other([] { Instances::sharedInstance<CrossB>(); });
  Instances::sharedInstance<CrossA>();
  other.join();
}

TEST_F(InstancesDeathTest, CycleAcrossThreadsAborts) {
  // Either thread may be the one whose request closes the cycle, so the pattern accepts both
  // letters on both sides.
  EXPECT_DEATH(createAcrossTwoThreads(), "creation of .*Cross[AB] asks for .*Cross[AB]");
}

}  // namespace
