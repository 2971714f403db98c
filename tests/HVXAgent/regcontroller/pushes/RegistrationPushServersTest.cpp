// Registration pushes from a started hvx-directoryd, sent through a started hvx-pushd, over the
// daemon's real push connection to the push handlers: the other-devices push of a second
// device, an admin-asked re-register that the manager carries out, an admin-asked bag reload.
#include "tests/HVXAgent/regcontroller/pushes/RegistrationPushFixture.h"

#include <algorithm>

#include "platform/crypto/Hex.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/push/PushIdentityStore.h"
#include "platform/push/PushServerAddress.h"
#include "platform/push/VPSConnection.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"

namespace pushes_test {
namespace {

// An upper limit and not a fixed delay: waiting ends as soon as the condition holds.
constexpr double kWait = 5;  // real seconds for anything the servers do
constexpr const char* kUser = "D:1000";
constexpr const char* kService = "Messaging";

// Adds two server processes and a real connection to the base fixture. A test first calls
// `connect`, then registers the returned token with `addDevice`, since the directory addresses its
// pushes to the devices it knows.
class RegistrationPushServersTest : public RegistrationPushTest {
 protected:
  void SetUp() override {
    RegistrationPushTest::SetUp();
    ASSERT_TRUE(pushd_.start()) << "hvx-pushd did not come up";
    ASSERT_TRUE(directory_.start()) << "hvx-directoryd did not come up";
  }
  // The connection is stopped and released before the base class resets the shared instances. It
  // is null in a test that never called `connect`.
  void TearDown() override {
    if (connection_) connection_->stop();
    connection_.reset();
    RegistrationPushTest::TearDown();
  }

  // Runs the engine while waiting, so callbacks get through. The result has to be checked, because
  // the wait may end without the condition being met.
  bool until(const std::function<bool()>& predicate) { return engine_.runUntil(predicate, kWait); }

  // The daemon's push connection, up with the registration topic given to the server, after
  // `handler` accepts pushes. Its token.
  hvx::Data connect(const std::shared_ptr<HVXRegistrationPushHandler>& handler) {
    // Accepting comes first, so that the handler's topic is there to be published when the
    // connection starts.
    handler->setRegistered(true);
    // The port is read here because the server is running by now.
    const platform::PushServerAddress address{"127.0.0.1", pushd_.pushPort()};
    connection_ = VPSConnection::create(
        [address](std::string* error) { return platform::startPushServerConnect(address, error); },
        address.description(), std::make_shared<platform::MemoryPushIdentityStore>(), platform::Queue::main());
    connection()->useConnection(connection_);
    connection_->start();
    // Being connected is not enough: the token is needed to add the device, and the topic must be
    // published before a test asks for a push.
    EXPECT_TRUE(until([&] {
      return connection_->isConnected() && connection_->pushToken() &&
             connection_->state().publishedTopics == VPSConnection::Topics{kTopic};
    }));
    // A failed wait does not stop the test, so the token may come back empty.
    return connection_->pushToken().value_or(hvx::Data());
  }

  // A fake device of kUser on kService in the directory.
  bool addDevice(const hvx::Data& token) {
    // The token travels as hex text. True means the directory gave back a value for the new
    // device.
    return directory_
        .addDevice({{"push-token", hvx::crypto::hexString(token)}, {"user-id", kUser}, {"service", kService},
                    {"uris", Value(Value::Array{})}})
        .has_value();
  }

  // Must stay above `directory_`, whose initializer reads this server's state directory; members
  // are built in the order of declaration.
  hvx::test::PushServerProcess pushd_{HVX_PUSHD};
  hvx::test::DirectoryServerProcess directory_{HVX_DIRECTORYD,
                                               {"--push-server", pushd_.stateDirectory().string()}};
  std::shared_ptr<VPSConnection> connection_;
};

TEST_F(RegistrationPushServersTest, ASecondDeviceOfTheUserReachesTheFirstAsADevicesPush) {
  auto handler = HVXRegistrationPushHandler::create();
  auto devices = std::make_shared<DevicesListener>();
  handler->addListener(devices);
  const hvx::Data first = connect(handler);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(addDevice(first));
  // A made-up token with no connection behind it: the second device exists only in the directory.
  const hvx::Data second = *hvx::crypto::secureRandomBytes(32);
  ASSERT_TRUE(addDevice(second));

  ASSERT_TRUE(until([&] { return !devices->calls.empty(); }));
  // Exactly one push is expected, and its token is that of the new device, not the receiver's own.
  EXPECT_EQ(devices->calls, std::vector<std::string>{std::string("devices ") + kUser + " " + kService});
  EXPECT_EQ(devices->lastToken, second);
}

TEST_F(RegistrationPushServersTest, AnAdminAskedReRegisterMakesTheManagerReRegisterTheMatchingAccount) {
  // The profile ID equals the user ID the admin request names, which is what selects this account
  // and leaves out "D:2000".
  auto account = addAccount("A", "Messaging", 1, "user@example.com", kUser);
  auto other = addAccount("B", "Messaging", 1, "other@example.com", "D:2000");
  auto manager = hvx::regcontroller::HVXDRegistrationPushManager::create();
  manager->startTrackingRegisteredAccountID(std::string("A"));
  // Tracking has already made this handler accept pushes; `connect` repeats that without effect
  // and brings the connection up.
  const hvx::Data token = connect(manager->pushHandler());
  ASSERT_TRUE(addDevice(token));

  hvx::tools::AdminClient::Reply reply =
      directory_.admin().post("/admin/pushes/reregister", {{"action", int64_t{2}}, {"user-id", kUser}});
  ASSERT_TRUE(reply.ok()) << reply.error;
  // One device of this user is in the directory, so one push goes out.
  EXPECT_EQ(Value(reply.body).get<int64_t>("sent"), 1);
  ASSERT_TRUE(until([&] { return !pushCalls(*account).empty(); }));
  EXPECT_EQ(pushCalls(*account), std::vector<std::string>{"reregister"});
  // Read after the matching account has acted, when the push has been handled.
  EXPECT_TRUE(pushCalls(*other).empty());
}

TEST_F(RegistrationPushServersTest, AnAdminAskedBagReloadReachesAListeningAccount) {
  auto handler = HVXRegistrationPushHandler::create();
  auto every = std::make_shared<EveryOperationListener>();
  handler->addListener(every);
  const hvx::Data token = connect(handler);
  ASSERT_TRUE(addDevice(token));
  ASSERT_TRUE(directory_.admin().post("/admin/pushes/reload-bag", {{"service", kService}}).ok());
  // Looks for the entry anywhere in the log, because this listener also records token changes,
  // which a new connection can cause.
  auto reloaded = [&] {
    return std::find(every->calls.begin(), every->calls.end(), std::string("bag ") + kService) != every->calls.end();
  };
  EXPECT_TRUE(until(reloaded));
}

TEST_F(RegistrationPushServersTest, WithoutAPushServerTheAdminPushesAreRefused) {
  // Started without the `--push-server` argument, so a request to push is answered with 409.
  hvx::test::DirectoryServerProcess alone{HVX_DIRECTORYD};
  ASSERT_TRUE(alone.start());
  EXPECT_EQ(alone.admin().post("/admin/pushes/reload-bag", {}).status, 409);
  // This directory does have a push server; the request fails with 400 because the action is the
  // text "2" and not a number.
  EXPECT_EQ(directory_.admin().post("/admin/pushes/reregister", {{"action", "2"}}).status, 400);
}

}  // namespace
}  // namespace pushes_test
