// The account service's plug-in loader with the real account-notification plug-in, whose
// client framework reaches a daemon endpoint this test plays (it answers set-ups and records
// the calls), and with stand-in libraries it must refuse, also while their names change under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/conf/AccountService.h"
#include "platform/conf/AccountServicePluginLoader.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/ipc/IpcListener.h"
#include "platform/ipc/QLBrask.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using platform::AccountService;
using platform::AccountServiceAccount;
using platform::AccountServicePluginLoader;

// These two names serve both for the built files in HVX_ACCOUNT_PLUGIN_DIR and for their
// counterparts under plugins_, so a case can replace one of them by writing to the same name.
constexpr const char* kPluginLoaderRealManifest = "HVXAccountNotificationPlugin.plist";
constexpr const char* kPluginLoaderRealLibrary = "HVXAccountNotificationPlugin.so";
// An upper bound for waitForCalls rather than a delay: the wait ends as soon as enough calls are
// recorded.
constexpr double kPluginLoaderWaitSeconds = 10;

// One call the daemon endpoint received.
struct PluginLoaderCall {
  // Empty when the message carried no selector, so such a call still counts and then fails the
  // comparison with the expected one.
  std::string selector;
  hvx::Value::Array arguments;
};

// A change the host makes: the verb's change type, the account (or, for a deletion, the old one).
struct PluginLoaderChange {
  // 1 adds the account, 2 modifies it and 3 removes it; with another value, such as 4 for a failed
  // save, tell() leaves the store as it is and just passes the account on.
  int32_t changeType;
  AccountServiceAccount account;
};

AccountServiceAccount pluginLoaderPrimary(const std::string& user, bool primary = true) {
  return AccountServiceAccount::named(std::string(AccountService::kVexloAccountTypeIdentifier), user, primary);
}

// The values set here come back in the sign-in call that the first test takes apart: the token as
// argument 1, the account info as the dictionary in argument 3 and the status 3 as argument 4.
AccountServiceAccount pluginLoaderIdentity(const std::string& user, const std::string& token) {
  AccountServiceAccount account =
      AccountServiceAccount::named(std::string(AccountService::kHalvixAccountTypeIdentifier), user, false);
  account.token = hvx::SensitiveString(token);
  account.accountInfo = hvx::Value(hvx::ValueDictionary{{"SelfHandle", hvx::Value("mailto:" + user)}});
  account.status = hvx::Value(int64_t{3});
  return account;
}

// The temporary stream is destroyed at the end of its statement, so the text is on file before the
// mode is set. The explicit chmod keeps the umask from deciding the mode, which matters because
// the loader judges it.
void pluginLoaderWrite(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Both values go into the XML unescaped, so callers must pass text without markup characters.
std::string pluginLoaderManifest(const std::string& principalClass, const std::string& library) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>PrincipalClass</key><string>" + principalClass +
         "</string><key>Library</key><string>" + library + "</string></dict></plist>";
}

// Everything the endpoint and the loader's queue do happens while a case runs engine_, through
// waitForCalls(), settle() or stopDaemon(). That is why the handlers can fill calls_ and setUps_
// without a lock, and why a case must run the engine before it looks at them.
class AccountServicePluginLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    ASSERT_FALSE(pluginsDirectory_.path().empty());
    // One level below the temporary directory, so that a case can place a library outside the
    // plug-in directory and still on the same file system.
    plugins_ = pluginsDirectory_.path() / "plugins";
    fs::create_directories(plugins_);
    ::chmod(plugins_.c_str(), 0755);
  }
  // The loader goes first, while the endpoint and the engine its plug-ins may still use exist.
  // stopDaemon() then runs the engine once more for the work the cancellation leaves.
  void TearDown() override {
    loader_.reset();
    stopDaemon();
  }

  // The real plug-in and its manifest in the plug-in directory. The library is a hard link of the
  // built one, so that every case loads the one copy the process has loaded already (each copy
  // keeps its threads for the life of the process); a case that changes the file's owner or mode
  // asks for a copy of its own.
  void installRealPlugin(bool copy = false) {
    // Both names must be free: creating a hard link fails on an existing name, and so does
    // copy_file without an overwrite option. Removing a link takes away this name alone, so
    // neither the built library nor the target of a symbolic link is touched.
    fs::remove(plugins_ / kPluginLoaderRealLibrary);
    fs::remove(plugins_ / kPluginLoaderRealManifest);
    if (copy) {
      fs::copy_file(fs::path(HVX_ACCOUNT_PLUGIN_DIR) / kPluginLoaderRealLibrary, plugins_ / kPluginLoaderRealLibrary);
      ::chmod((plugins_ / kPluginLoaderRealLibrary).c_str(), 0755);
    } else {
      fs::create_hard_link(fs::path(HVX_ACCOUNT_PLUGIN_DIR) / kPluginLoaderRealLibrary,
                           plugins_ / kPluginLoaderRealLibrary);
    }
    // The manifest is copied even when the library is linked, so that a case can rewrite it or
    // change its mode without altering the built one.
    fs::copy_file(fs::path(HVX_ACCOUNT_PLUGIN_DIR) / kPluginLoaderRealManifest, plugins_ / kPluginLoaderRealManifest);
    ::chmod((plugins_ / kPluginLoaderRealManifest).c_str(), 0644);
  }
  // A stand-in plug-in of this test's build under `manifestName`.
  void installTestPlugin(const std::string& name, const std::string& manifestName) {
    // The name "OtherABI" gives the library AccountTestPluginOtherABI.so and the principal class
    // OtherABIDelegate. The class must match the one the library was built with, since the loader
    // looks for a factory called after it, here OtherABIDelegatePluginFactory.
    const std::string library = "AccountTestPlugin" + name + ".so";
    fs::copy_file(fs::path(HVX_ACCOUNT_TEST_PLUGIN_DIR) / library, plugins_ / library,
                  fs::copy_options::overwrite_existing);
    ::chmod((plugins_ / library).c_str(), 0755);
    pluginLoaderWrite(plugins_ / manifestName, pluginLoaderManifest(name + "Delegate", library));
  }

  // The daemon's client endpoint: set-ups are answered, every other message recorded.
  void startDaemon() {
    std::string error;
    daemon_ = platform::IpcListener::create(
        kHVXDaemonAuthGrantPortName, platform::Queue::main(),
        [this](const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event) {
          // Other events, such as the end of a connection, carry no call and are dropped.
          if (event.type != platform::IpcPeerEvent::Type::message || !event.message) return;
          const hvx::Value body(event.message->body());
          // get() gives an optional, so a missing key and a false value both fail this comparison
          // and the message is recorded as a call.
          if (body.get<bool>("setup-request") == true) {
            std::optional<platform::IpcMessage> reply = QLBraskCreateReply(*event.message);
            if (reply) connection->sendReply(std::move(*reply));
            ++setUps_;
            return;
          }
          calls_.push_back({body.get<std::string>("selector").value_or(""),
                            body.get<hvx::Value::Array>("arguments").value_or(hvx::Value::Array())});
        },
        [](const std::string&) {}, platform::PeerCredentialSource::production(), &error);
    ASSERT_TRUE(daemon_) << error;
    daemon_->resume();
  }
  void stopDaemon() {
    // Cancelling comes before the run of the engine so that the handlers it queues are done before
    // the listener is released. The null check lets TearDown() call this in cases that started no
    // daemon or have stopped it already.
    if (daemon_) daemon_->cancel();
    engine_.runReady();
    daemon_.reset();
  }

  // The new loader is built before the assignment destroys an earlier one. A case that must not
  // have two at a time resets loader_ first.
  void load() { loader_ = AccountServicePluginLoader::load(plugins_, root_.path(), &refusals_); }

  // Applies `change` to the store and tells the plug-ins, as the account host does.
  void tell(const PluginLoaderChange& change) {
    // Both stay empty unless the change has such an account: an addition has no old one, a
    // deletion has just the old one as the store returned it, and a modification has both.
    std::optional<AccountServiceAccount> account;
    std::optional<AccountServiceAccount> oldAccount;
    switch (change.changeType) {
      case 1: service_.addAccount(change.account); account = change.account; break;
      case 2: oldAccount = service_.modifyAccount(change.account); account = change.account; break;
      case 3: oldAccount = service_.removeAccount(change.account.typeIdentifier, change.account.username); break;
      default: account = change.account; break;
    }
    // The store is made after the switch, so the plug-ins see the accounts as the change left
    // them. A case must have called load() before.
    loader_->accountDidChange(account, change.changeType, service_.makeStore(), oldAccount);
  }

  // Runs the engine (the endpoint and the loader's queue) until `count` calls came.
  bool waitForCalls(size_t count) {
    // More calls than `count` also satisfy this, and a count of 0 is satisfied from the start, so
    // a case that needs an exact number calls settle() and then compares the size.
    return engine_.runUntil([&] { return calls_.size() >= count; }, kPluginLoaderWaitSeconds);
  }
  // Runs the engine long enough for the loader's queue to hand every change over and a short
  // while more, so that a call that should not come has had its chance.
  void settle() {
    // The predicate stays false, so the engine runs for the full half second and the result says
    // nothing.
    engine_.runUntil([] { return false; }, 0.5);
  }

  // Declared first and so destroyed last, after the listener, the loader and the service below.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-plugin-loader"};
  // Beside the built plug-in (one file system, for its hard links).
  hvx::test::TemporaryDirectory pluginsDirectory_{"hvx-plugin-loader",
                                                  fs::path(HVX_ACCOUNT_PLUGIN_DIR).parent_path().c_str()};
  fs::path plugins_;
  std::shared_ptr<platform::IpcListener> daemon_;
  std::vector<PluginLoaderCall> calls_;
  size_t setUps_ = 0;
  std::vector<std::string> refusals_;
  std::unique_ptr<AccountServicePluginLoader> loader_;
  AccountService service_;
};

// The calls are matched by position. An entry for a sign-out holds the selector alone, one for a
// sign-in three strings.
struct PluginLoaderSequence {
  const char* name;
  std::vector<PluginLoaderChange> changes;
  // The calls that must reach the daemon, in order: the selector and, for a sign-in, its user
  // name and token.
  std::vector<std::vector<std::string>> calls;
};

// The six colons stand for six arguments, the number the test asks of each recorded sign-in.
constexpr const char* kPluginLoaderSignIn = "nimbroSignInWithUserName:authToken:password:accountInfo:accountStatus:handles:";

}  // namespace

TEST_F(AccountServicePluginLoaderTest, TheRealPluginSignsInAndOutThroughTheFramework) {
  installRealPlugin();
  startDaemon();
  load();
  ASSERT_EQ(loader_->loadedPrincipalClasses(), std::vector<std::string>{"HVXAccountNotificationDelegate"})
      << ::testing::PrintToString(refusals_);

  // One loader runs through all sequences, and emptying the store between them tells the plug-in
  // nothing. Their order therefore matters: each must end with no primary account waiting, or the
  // wait left over would show as a surplus sign-in in the last sequence, which expects no call.
  const std::vector<PluginLoaderSequence> sequences{
      {"the primary account waits for its identity account, of any user name",
       {{1, pluginLoaderPrimary("a@example.com")}, {1, pluginLoaderIdentity("other@example.com", "tok-1")}},
       {{kPluginLoaderSignIn, "other@example.com", "tok-1"}}},
      {"an identity account there first signs in at once, its user name in another letter case",
       {{1, pluginLoaderIdentity("B@Example.com", "tok-2")}, {1, pluginLoaderPrimary("b@example.com")}},
       {{kPluginLoaderSignIn, "B@Example.com", "tok-2"}}},
      {"a deleted primary account signs out and ends the wait",
       {{1, pluginLoaderPrimary("c@example.com")},
        {3, pluginLoaderPrimary("c@example.com")},
        {1, pluginLoaderIdentity("c@example.com", "tok-3")}},
       {{"nimbroSignOut"}}},
      {"a failed save of the identity account while waiting signs in; modifying the primary does nothing",
       {{1, pluginLoaderPrimary("d@example.com")},
        {2, pluginLoaderPrimary("d@example.com")},
        {4, pluginLoaderIdentity("d@example.com", "tok-4")}},
       {{kPluginLoaderSignIn, "d@example.com", "tok-4"}}},
      {"a maker's account that is not primary is skipped",
       {{1, pluginLoaderPrimary("e@example.com", false)}, {1, pluginLoaderIdentity("e@example.com", "tok-5")}},
       {}},
  };
  for (const PluginLoaderSequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    service_.setState({});
    calls_.clear();
    for (const PluginLoaderChange& change : sequence.changes) tell(change);
    // For the last sequence this returns at once with a count of 0; settle() is what gives an
    // unwanted call the time to arrive before the sizes are compared.
    ASSERT_TRUE(waitForCalls(sequence.calls.size()));
    settle();
    ASSERT_EQ(calls_.size(), sequence.calls.size());
    for (size_t i = 0; i < calls_.size(); ++i) {
      EXPECT_EQ(calls_[i].selector, sequence.calls[i][0]);
      if (calls_[i].selector != kPluginLoaderSignIn) continue;
      ASSERT_EQ(calls_[i].arguments.size(), 6u);
      EXPECT_EQ(calls_[i].arguments[0].as<std::string>(), sequence.calls[i][1]);
      EXPECT_EQ(calls_[i].arguments[1].as<std::string>(), sequence.calls[i][2]);
      EXPECT_TRUE(calls_[i].arguments[2].isNull());  // no password
      EXPECT_TRUE(calls_[i].arguments[3].dictionaryValue());
      EXPECT_EQ(calls_[i].arguments[4].as<int64_t>(), 3);
      // No handles are passed, even though the account info has a SelfHandle.
      EXPECT_EQ(calls_[i].arguments[5], hvx::Value(hvx::Value::Array{}));
    }
  }
  // One connection served every sequence: one set-up.
  EXPECT_EQ(setUps_, 1u);
}

TEST_F(AccountServicePluginLoaderTest, AfterTheDaemonComesBackTheNextCallConnectsAgain) {
  installRealPlugin();
  startDaemon();
  load();
  ASSERT_EQ(loader_->loadedPrincipalClasses().size(), 1u);
  // Adding and deleting a primary account yields a single sign-out, as in the third sequence
  // above, which is enough to set up the first connection.
  tell({1, pluginLoaderPrimary("f@example.com")});
  tell({3, pluginLoaderPrimary("f@example.com")});
  ASSERT_TRUE(waitForCalls(1));

  stopDaemon();
  settle();  // the framework notices the end
  startDaemon();
  // Without this the sign-out from before the restart would satisfy the wait below. The loader is
  // not loaded again, so the sign-in can arrive only over a connection the plug-in's framework
  // makes anew.
  calls_.clear();
  tell({1, pluginLoaderIdentity("g@example.com", "tok-6")});
  tell({1, pluginLoaderPrimary("g@example.com")});
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(calls_[0].selector, kPluginLoaderSignIn);
}

struct PluginLoaderRefusal {
  const char* name;
  // Changes one thing in a freshly installed, acceptable plug-in directory, whose path it is
  // given. The lambdas below capture nothing, which lets them convert to this pointer.
  void (*arrange)(const fs::path& plugins);
  const char* reason;  // a part of the refusal
};

TEST_F(AccountServicePluginLoaderTest, UntrustedOrMismatchedLibrariesAreRefusedAndLogged) {
  // A copy, because a mode or owner set through a hard link would change the built library too.
  installRealPlugin(/*copy=*/true);
  installTestPlugin("OtherABI", "OtherABI.plist");
  // The symbolic link and the "../" manifest below lead to this copy, a real library, so those
  // rounds are refused for how the library is reached and not because it is absent.
  fs::copy_file(plugins_ / kPluginLoaderRealLibrary, pluginsDirectory_.path() / kPluginLoaderRealLibrary);

  // The modes separate the two write bits: 0775 gives write access to the group but not to others,
  // 0757 to others but not to the group.
  const std::vector<PluginLoaderRefusal> refusals{
      {"a group-writable directory", [](const fs::path& p) { ::chmod(p.c_str(), 0775); }, "writable by group"},
      {"a library writable by others",
       [](const fs::path& p) { ::chmod((p / kPluginLoaderRealLibrary).c_str(), 0757); }, "writable by group or others"},
      {"a library owned by another user",
       [](const fs::path& p) { (void)::chown((p / kPluginLoaderRealLibrary).c_str(), 4321, 4321); }, "uid 4321"},
      {"a library that is a symbolic link",
       [](const fs::path& p) {
         // The name has to be free before the link is made, as create_symlink fails on an existing
         // one.
         fs::remove(p / kPluginLoaderRealLibrary);
         fs::create_symlink(p.parent_path() / kPluginLoaderRealLibrary, p / kPluginLoaderRealLibrary);
       },
       "cannot be opened"},
      {"a library outside the directory",
       [](const fs::path& p) {
         pluginLoaderWrite(p / kPluginLoaderRealManifest,
                           pluginLoaderManifest("HVXAccountNotificationDelegate", "../HVXAccountNotificationPlugin.so"));
       },
       "no library file of the directory"},
      {"a group-writable manifest", [](const fs::path& p) { ::chmod((p / kPluginLoaderRealManifest).c_str(), 0664); },
       "writable by group"},
      {"a principal class the library has no factory for",
       [](const fs::path& p) {
         // The factory's name is the principal class followed by "PluginFactory", so "Nobody"
         // makes the loader look for NobodyPluginFactory in a library that is otherwise fine.
         pluginLoaderWrite(p / kPluginLoaderRealManifest, pluginLoaderManifest("Nobody", kPluginLoaderRealLibrary));
       },
       "no factory NobodyPluginFactory"},
  };
  for (const PluginLoaderRefusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // Undoes the previous round: new copies replace the library and manifest, and the lines after
    // it restore the directory's mode and the library's owner, so that each refusal has a single
    // cause.
    installRealPlugin(/*copy=*/true);
    ::chmod(plugins_.c_str(), 0755);
    (void)::chown((plugins_ / kPluginLoaderRealLibrary).c_str(), ::geteuid(), ::getegid());
    refusal.arrange(plugins_);
    // A new sink for each round, so that a message logged in an earlier round cannot satisfy the
    // check below.
    auto sink = std::make_shared<hvx::RecordingLogSink>();
    hvx::ScopedLogSink scoped(sink);
    refusals_.clear();
    load();
    const std::vector<std::string> loaded = loader_->loadedPrincipalClasses();
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), "HVXAccountNotificationDelegate"), 0);
    bool named = false;
    // The refusals may also hold the entry for OtherABI.plist, so the expected reason is searched
    // for in each of them.
    for (const std::string& text : refusals_) named = named || text.find(refusal.reason) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(refusals_);
    EXPECT_TRUE(sink->containsText("Refusing account service plug-in"));
    // Releases this round's loader before the next round replaces the files it was loaded from.
    loader_.reset();
  }

  // The other ABI version is refused in every round above; alone, with the real plug-in fine.
  installRealPlugin();
  ::chmod(plugins_.c_str(), 0755);
  refusals_.clear();
  load();
  EXPECT_EQ(loader_->loadedPrincipalClasses(), std::vector<std::string>{"HVXAccountNotificationDelegate"});
  ASSERT_EQ(refusals_.size(), 1u);
  EXPECT_NE(refusals_[0].find("OtherABI.plist: its ABI version is 2, not 1"), std::string::npos) << refusals_[0];
}

TEST_F(AccountServicePluginLoaderTest, AnExceptionOutOfAPluginIsCaughtAndTheNextPluginIsStillTold) {
  // The "A" puts this manifest ahead of HVXAccountNotificationPlugin.plist, and the loaded classes
  // are checked in that order: the real plug-in must be the one told after the exception.
  installTestPlugin("Throwing", "AThrowing.plist");
  installRealPlugin();
  startDaemon();
  load();
  ASSERT_EQ(loader_->loadedPrincipalClasses(),
            (std::vector<std::string>{"ThrowingDelegate", "HVXAccountNotificationDelegate"}));
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  tell({1, pluginLoaderIdentity("h@example.com", "tok-7")});
  // The sign-in depends on this change, for which the first plug-in throws again before the real
  // one hears of it.
  tell({1, pluginLoaderPrimary("h@example.com")});
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(calls_[0].selector, kPluginLoaderSignIn);
  EXPECT_TRUE(sink->containsText("Account service plug-in ThrowingDelegate threw: account test plug-in refuses"));
}

TEST_F(AccountServicePluginLoaderTest, ACreationThatGivesNoPluginIsRefusedWithALine) {
  installTestPlugin("MakesNone", "MakesNone.plist");
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  load();
  EXPECT_TRUE(loader_->loadedPrincipalClasses().empty());
  ASSERT_EQ(refusals_.size(), 1u);
  EXPECT_NE(refusals_[0].find("MakesNone.plist: its principal class MakesNoneDelegate made no plug-in"),
            std::string::npos)
      << refusals_[0];
  EXPECT_TRUE(sink->containsText("Refusing account service plug-in MakesNone.plist"));
}

// The library's name is swapped back and forth, as fast as the file system allows, between a
// trusted plug-in and a group-writable one while the loader starts again and again, each time in
// a process of its own (a library once loaded stays in its process): the group-writable one is
// refused whenever it is met, and its constructor never runs.
TEST_F(AccountServicePluginLoaderTest, ALibraryRenamedDuringTheLoadIsLoadedOnlyAsChecked) {
  constexpr int kStarts = 200;
  constexpr uint64_t kMostSwaps = 100'000'000;  // far more than the starts take
  const fs::path trusted = plugins_ / "Race.so";
  const fs::path tainted = plugins_ / "Other.so";
  fs::copy_file(fs::path(HVX_ACCOUNT_TEST_PLUGIN_DIR) / "AccountTestPluginRaceGood.so", trusted);
  fs::copy_file(fs::path(HVX_ACCOUNT_TEST_PLUGIN_DIR) / "AccountTestPluginRaceTainted.so", tainted);
  ASSERT_EQ(::chmod(trusted.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(tainted.c_str(), 0664), 0);
  pluginLoaderWrite(plugins_ / "Race.plist", pluginLoaderManifest("RaceDelegate", "Race.so"));
  const fs::path marks = pluginsDirectory_.path() / "marks";
  fs::create_directories(marks);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  std::thread swapper([&] {
    for (uint64_t i = 0; i < kMostSwaps && !stop.load(); ++i) {
      if (::renameat2(AT_FDCWD, trusted.c_str(), AT_FDCWD, tainted.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  for (int spin = 0; spin < 1'000'000 && swaps.load() < 1000; ++spin) std::this_thread::yield();

  int loaded = 0;
  int refused = 0;
  for (int start = 0; start < kStarts && !fs::exists(marks / "constructed"); ++start) {
    hvx::test::ChildProcess child({HVX_ACCOUNT_PLUGIN_LOAD_CHILD, plugins_.string(), root_.path().string(),
                                   marks.string()});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.waitForExitCode(), 0) << child.output();
    for (const std::string& line : child.lines()) {
      if (line == "loaded RaceDelegate") ++loaded;
      if (line.starts_with("refused Race.plist: its library Race.so writable by group or others")) ++refused;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_FALSE(fs::exists(marks / "constructed")) << "the refused library's constructor ran; loaded " << loaded
                                                  << ", refused " << refused;
  EXPECT_GT(swaps.load(), 1000u);
  EXPECT_GT(loaded, 0) << "the trusted library never met";
  EXPECT_GT(refused, 0) << "the group-writable library never met";
}
