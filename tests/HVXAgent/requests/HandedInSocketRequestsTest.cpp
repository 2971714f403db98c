#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/sessions/api/HVXDSession.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "platform/base/UniqueFd.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/requests/AccountRequestsFakes.h"
#include "tests/HVXAgent/sessions/fakes/QuietSession.h"
#include "tests/HVXAgent/sessions/fakes/RecordingSessionController.h"

namespace {

using account_requests_fakes::RecordingAccountRegistry;
using account_requests_fakes::RecordingRequestFrame;
using account_requests_fakes::ServiceCatalogue;

// The caller's entitlement list names this service alone. The other one is in the catalogue too,
// but not in that list, which sets session S2 apart from S1.
constexpr const char* kHandedInService = "com.vexlo.qvt";
constexpr const char* kHandedInOtherService = "com.vexlo.other";

class HandedInSession final : public hvx::sessions::testing::QuietSession {
 public:
  // The account ID is the session's one link to a service: the registry stores that account under
  // a service, and the service is what the caller is or isn't entitled for.
  explicit HandedInSession(std::string account) : account_(std::move(account)) {}
  std::string accountID() const override { return account_; }
  // Takes the descriptor over, as a session does.
  void startListeningOnClientSocketIsRawSocket(int socketDescriptor, bool isRawSocket) override {
    // The plain number is noted for the tests, while `owned` holds the descriptor open. Clearing
    // `listened` between rows therefore closes nothing.
    listened.emplace_back(socketDescriptor, isRawSocket);
    owned.emplace_back(socketDescriptor);
  }
  std::vector<std::pair<int, bool>> listened;
  std::vector<hvx::UniqueFd> owned;

 private:
  std::string account_;
};

// A descriptor number that the process no longer has open.
bool handedInClosed(int descriptor) { return fcntl(descriptor, F_GETFD) == -1 && errno == EBADF; }

class HandedInSocketRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::resetNotYetAvailableLogForTesting();
    frame_->entitlements = hvx::ValueDictionary{
        {std::string(kHVXSessionEntitlement), hvx::Value(hvx::Value::Array{hvx::Value(std::string(kHandedInService))})}};
    services_->add(kHandedInService);
    services_->add(kHandedInOtherService);
    // The two accounts differ in nothing but ID and service, so a different outcome for S1 and S2
    // comes from the service.
    registry_->store("ACC", services_->serviceWithIdentifier(kHandedInService), "a@example.com");
    registry_->store("OTHER", services_->serviceWithIdentifier(kHandedInOtherService), "a@example.com");
    sessions_->sessions["S1"] = std::make_shared<HandedInSession>("ACC");
    sessions_->sessions["S2"] = std::make_shared<HandedInSession>("OTHER");
    // The fixture keeps the same shared pointers, so a test can still read or change a fake after
    // it is installed.
    hvx::Instances::installForTesting<hvx::core::DaemonRequestFrame>(frame_);
    hvx::Instances::installForTesting<HVXDAccountController>(registry_);
    hvx::Instances::installForTesting<HVXDServiceController>(services_);
    hvx::Instances::installForTesting<HVXDSessionController>(sessions_);
  }
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // Hands one end of a fresh socket pair (or pipe) in; returns its number.
  int handIn(const hvx::ValueDictionary& context, bool pipeEnd = false) {
    int ends[2] = {-1, -1};
    if (pipeEnd) {
      // ASSERT macros need a void function, so a failure here is recorded and the method goes on.
      EXPECT_EQ(pipe(ends), 0);
    } else {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    }
    // The far end must stay open: with it closed, a write to the session's duplicate would fail
    // with EPIPE instead of arriving.
    keep_.emplace_back(ends[1]);
    // Ownership leaves with the temporary UniqueFd, so nothing in the fixture closes ends[0]. The
    // returned number is for asking about its state, not for reading or writing.
    handlers_.braskObjectObjectContextMessageContext(hvx::UniqueFd(ends[0]), context, context_);
    return ends[0];
  }
  static hvx::ValueDictionary socketContext(const char* objectType, const char* socketType, const char* session,
                                            std::optional<bool> raw = std::nullopt) {
    hvx::ValueDictionary context{{"object-type", hvx::Value(std::string(objectType))},
                                 {"socket-type", hvx::Value(std::string(socketType))},
                                 {"sessionID", hvx::Value(std::string(session))}};
    // Without a value the key is left out altogether, which keeps a missing flag apart from one
    // set to false.
    if (raw) context.set("raw-socket", hvx::Value(*raw));
    return context;
  }
  HandedInSession& session(const std::string& uniqueID) {
    // The cast holds because SetUp stores nothing but HandedInSession objects in the map. An ID
    // that isn't there throws instead of adding a null session.
    return static_cast<HandedInSession&>(*sessions_->sessions.at(uniqueID));
  }
  bool logged(std::string_view text) const { return log_->containsText(text); }

  platform::TestEngine engine_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped_{log_};
  QLMessageContext context_;
  std::vector<hvx::UniqueFd> keep_;
  std::shared_ptr<RecordingRequestFrame> frame_ = std::make_shared<RecordingRequestFrame>();
  std::shared_ptr<RecordingAccountRegistry> registry_ = std::make_shared<RecordingAccountRegistry>();
  std::shared_ptr<ServiceCatalogue> services_ = std::make_shared<ServiceCatalogue>();
  std::shared_ptr<hvx::sessions::testing::RecordingSessionController> sessions_ = std::make_shared<hvx::sessions::testing::RecordingSessionController>();
  hvx::requests::HVXDaemonCompanionRequests handlers_;
};

}  // namespace

// Which contexts reach the session and which are dropped: the handed-in descriptor never stays
// open in the daemon; a session that is given one gets its own duplicate of the same socket,
// with the raw flag of the context (missing means not raw).
TEST_F(HandedInSocketRequestsTest, ContextsAreMatchedIgnoringCaseAndEveryOtherDescriptorIsClosed) {
  struct Case {
    const char* name;
    hvx::ValueDictionary context;
    bool pipeEnd;
    const char* expectedLog;  // nullptr: nothing of the hand-in is logged
    std::optional<bool> listenedRaw;  // the raw flag S1 listens with; none: S1 is not given it
  };
  // The rows after the first two each spoil one thing in an otherwise accepted hand-in. The pipe
  // row has a correct context, so it is the descriptor itself that gets it dropped. The first row
  // leaves the raw flag out and expects false.
  const std::vector<Case> cases{
      {"other letter cases are accepted", socketContext("SoCkEt", "SESSION-socket", "S1"), false, "received socket S1",
       false},
      {"the raw flag is read", socketContext("socket", "session-socket", "S1", true), false, "received socket S1", true},
      {"another socket type is ignored", socketContext("socket", "data-socket", "S1"), false, nullptr, std::nullopt},
      {"another object type is ignored", socketContext("file", "session-socket", "S1"), false, nullptr, std::nullopt},
      {"a pipe end is not a socket", socketContext("socket", "session-socket", "S1"), true, "is not a socket",
       std::nullopt},
      {"an unknown session", socketContext("socket", "session-socket", "NOPE"), false,
       "Could not find session with uniqueID NOPE to setup client socket", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // S1 and the log live through the whole table, so without these clears the first row's text
    // and entry would still be there when a dropped row is checked.
    log_->clear();
    session("S1").listened.clear();
    const int handed = handIn(c.context, c.pipeEnd);
    // Ask before anything else is opened: the kernel hands out the lowest free number, so a later
    // descriptor could take this one and look like a leak.
    EXPECT_TRUE(handedInClosed(handed));
    if (c.expectedLog) {
      EXPECT_TRUE(logged(c.expectedLog));
    } else {
      EXPECT_FALSE(logged("received socket"));
    }
    if (!c.listenedRaw) {
      EXPECT_TRUE(session("S1").listened.empty());
      continue;
    }
    // Stops the test here on an empty list, since front() on it would be undefined.
    ASSERT_EQ(session("S1").listened.size(), 1u);
    const auto [descriptor, raw] = session("S1").listened.front();
    EXPECT_EQ(raw, *c.listenedRaw);
    // The duplicate is the same socket: what it writes reaches the other end kept by the test.
    ASSERT_EQ(write(descriptor, "x", 1), 1);
    char got = 0;
    // `keep_.back()` is this row's far end, as handIn appended it last. The read would block if
    // nothing had been written, which the ASSERT on the write rules out.
    EXPECT_EQ(read(keep_.back().get(), &got, 1), 1);
    EXPECT_EQ(got, 'x');
  }
}

// A session on an account of a service the caller is not entitled for is refused silently.
TEST_F(HandedInSocketRequestsTest, ASessionOfAnotherServiceIsRefused) {
  const int handed = handIn(socketContext("socket", "session-socket", "S2"));
  EXPECT_TRUE(handedInClosed(handed));
  // The hand-in is logged before the entitlement check refuses it, so this text alone doesn't mean
  // that the session got the socket.
  EXPECT_TRUE(logged("received socket S2"));
  EXPECT_TRUE(session("S2").listened.empty());
}

// No descriptor object: the warning, nothing else.
TEST_F(HandedInSocketRequestsTest, NoDescriptorIsAnIncorrectObject) {
  // The context is the one S1 would be accepted with, so the empty descriptor is the only reason
  // for the warning.
  handlers_.braskObjectObjectContextMessageContext(hvx::UniqueFd(), socketContext("socket", "session-socket", "S1"),
                                                   context_);
  EXPECT_TRUE(logged("Incorrect objet type passed in as file descriptor"));
}
