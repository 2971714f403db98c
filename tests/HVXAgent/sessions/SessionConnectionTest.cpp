// The legacy conference connection over two loopback engines on real sockets: the connection
// data both ways, the start, data and stop; the record choice, the outage counter and what the
// engine is told.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/sessions/connection/SessionConnectionArchive.h"
#include "HVXAgent/sessions/connection/_HVXSessionConnection.h"
#include "platform/conference/LoopbackConfluo.h"
#include "platform/foundation/QLTimeOfDay.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/runtime/TestEngine.h"
#include "platform/weaklink/QLWeakLink.h"
#include "platform/push/PushIdentityStore.h"
#include "platform/weaklink/WeakLinkRegistry.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestCertificates.h"

namespace {

using hvx::_HVXSessionConnection;
using hvx::_HVXSessionConnectionInfo;

// Records what a connection reports, for the tests to compare afterwards. Starts and their errors
// are appended together, so the same index in both lists belongs to the same report.
class ConnectionTestDelegate final : public hvx::_HVXSessionConnectionDelegate {
 public:
  void connectionDidStartError(const std::shared_ptr<_HVXSessionConnection>&, bool started,
                               const std::optional<HVXError>& error) override {
    starts.push_back(started);
    startErrors.push_back(error);
  }
  void connectionDidStopError(const std::shared_ptr<_HVXSessionConnection>&, const std::optional<HVXError>&) override {
    ++stops;
  }
  void connectionReceivedData(const std::shared_ptr<_HVXSessionConnection>&, const hvx::Data& data) override {
    received.push_back(data);
  }
  std::vector<bool> starts;
  std::vector<std::optional<HVXError>> startErrors;
  // A count is enough, because the tests check how often a stop is reported and not its error.
  int stops = 0;
  std::vector<hvx::Data> received;
};

// A connection with its recording delegate.
struct ConnectionTestSide {
  std::shared_ptr<_HVXSessionConnection> connection;
  std::shared_ptr<ConnectionTestDelegate> delegate = std::make_shared<ConnectionTestDelegate>();
  std::optional<hvx::Data> archive;
  // Together with the archive this holds the last answer. Both can be empty in a valid answer, so
  // the call counter is what shows whether the handler has run.
  std::optional<HVXError> dataError;
  int handlerCalls = 0;
};

// Runs connections against the loopback engine under a test clock and collects their log.
// Connections find the engine through the weak-link registry and remember the result, so a test
// that changes the registry must reset that result before it makes a connection.
class SessionConnectionEngineTest : public ::testing::Test {
 protected:
  // The remembered engine is dropped first, so that a result left by an earlier test cannot hide
  // the loopback services registered here.
  void SetUp() override {
    _HVXSessionConnection::resetResolvedEngineForTesting();
    platform::conference::registerLudrixServices();
  }
  // Releases the connections first, then lets the work they left on the queues run while the
  // engine and the log still exist. The shared registrations are reset last, when nothing uses
  // them.
  void TearDown() override {
    inviter_ = ConnectionTestSide{};
    invited_ = ConnectionTestSide{};
    engine_.runReady();
    _HVXSessionConnection::resetResolvedEngineForTesting();
    hvx::Instances::resetForTesting();
  }

  ConnectionTestSide make() {
    ConnectionTestSide side;
    side.connection = _HVXSessionConnection::initWithQueue(std::nullopt);
    side.connection->setDelegate(side.delegate);
    return side;
  }
  // Asks for the connection data and waits for the answer. The handler writes through the address
  // of the side, which must therefore stay in place until it has run. Call it once per side: the
  // counter is not reset, so a second wait would end at once. A failed assertion leaves just this
  // helper, which is why callers check the archive themselves.
  void createData(ConnectionTestSide& side) {
    ConnectionTestSide* target = &side;
    side.connection->createConnectionDataHandler(false, [target](const std::optional<hvx::Data>& archive,
                                                                 const std::optional<HVXError>& error) {
      target->archive = archive;
      target->dataError = error;
      ++target->handlerCalls;
    });
    ASSERT_TRUE(engine_.runUntil([&side] { return side.handlerCalls > 0; }, 5));
  }
  bool waitFor(const std::function<bool()>& predicate) { return engine_.runUntil(predicate, 5); }
  // Counts records, not occurrences: a record that holds the text twice still adds one.
  size_t logged(std::string_view text) const {
    size_t count = 0;
    for (const hvx::LogRecord& record : sink_->records()) count += record.text.find(text) != std::string::npos;
    return count;
  }

  // Declared first, so it is destroyed last, after the sides and the connections they hold.
  platform::TestEngine engine_;
  std::shared_ptr<hvx::RecordingLogSink> sink_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped_{sink_};
  ConnectionTestSide inviter_;
  ConnectionTestSide invited_;
};

}  // namespace

// Follows a whole connection: archives are exchanged, both sides start, one packet goes each way,
// and one side stops. The order within the exchange matters, since the invited side can fill its
// record from the inviter's archive before making its own.
TEST_F(SessionConnectionEngineTest, BothSidesExchangeArchivesStartCarryDataBothWaysAndStop) {
  // Either side may reach its start first: the one that starts first hears the other's hello.
  for (const bool invitedStartsFirst : {true, false}) {
    SCOPED_TRACE(invitedStartsFirst ? "invited starts first" : "inviter starts first");
    inviter_ = make();
    invited_ = make();

    // The inviter makes its data first: one record, in state 1, without the peer's data yet.
    createData(inviter_);
    ASSERT_TRUE(inviter_.archive.has_value());
    EXPECT_FALSE(inviter_.dataError.has_value());
    ASSERT_EQ(inviter_.connection->connectionInfos().size(), 1u);
    EXPECT_EQ(inviter_.connection->connectionInfos()[0]->state(), _HVXSessionConnectionInfo::kStateDataRequested);
    EXPECT_FALSE(inviter_.connection->connectionInfos()[0]->remoteICEData().has_value());

    // The invited side takes the peer's data first and reuses that record for its own.
    invited_.connection->receivedRemoteConnectionData(*inviter_.archive);
    createData(invited_);
    ASSERT_TRUE(invited_.archive.has_value());
    ASSERT_EQ(invited_.connection->connectionInfos().size(), 1u);
    const std::shared_ptr<_HVXSessionConnectionInfo> invitedRecord = invited_.connection->connectionInfos()[0];
    EXPECT_EQ(invitedRecord->state(), _HVXSessionConnectionInfo::kStateDataRequested);
    // Zero stands for no call, so a non-zero value shows that the engine gave this record a call
    // of its own.
    EXPECT_NE(invitedRecord->callID(), 0u);
    // What was local to the inviter has become remote here, unchanged by being written to the
    // archive and read back.
    EXPECT_EQ(invitedRecord->remoteICEData(), inviter_.connection->connectionInfos()[0]->localICEData());
    EXPECT_EQ(invitedRecord->remoteSKEData(), inviter_.connection->connectionInfos()[0]->localSKEData());
    EXPECT_EQ(invitedRecord->remoteSKEData()->size(), 32u);

    // A successful start is reported through the delegate. The handler given here is for errors,
    // so being called at all fails the test.
    auto startInvited = [this] {
      invited_.connection->startConnectionAsInitiatorPeerProtocolVersionErrorHandler(
          false, 2, [](const std::optional<HVXError>& error) { ADD_FAILURE() << error->description(); });
      engine_.runReady();
    };
    // The inviter learns the peer's data only now, just before it starts. When it goes first, this
    // works because the invited side already made its archive above.
    auto startInviter = [this] {
      inviter_.connection->receivedRemoteConnectionData(*invited_.archive);
      inviter_.connection->startConnectionAsInitiatorPeerProtocolVersionErrorHandler(
          true, 2, [](const std::optional<HVXError>& error) { ADD_FAILURE() << error->description(); });
      engine_.runReady();
    };
    if (invitedStartsFirst) {
      startInvited();
      startInviter();
    } else {
      startInviter();
      startInvited();
    }
    // A start completes only once the sides have heard each other over real sockets, so both
    // delegates are awaited before anything is compared.
    ASSERT_TRUE(waitFor([this] { return !inviter_.delegate->starts.empty() && !invited_.delegate->starts.empty(); }));
    // Comparing the complete list shows that the start was reported once and as a success, not
    // merely that some report came.
    EXPECT_EQ(inviter_.delegate->starts, std::vector<bool>{true});
    EXPECT_EQ(invited_.delegate->starts, std::vector<bool>{true});
    EXPECT_TRUE(inviter_.connection->connectionActive());
    EXPECT_EQ(inviter_.connection->callID(), inviter_.connection->connectionInfos()[0]->callID());
    EXPECT_EQ(inviter_.connection->connectionInfos()[0]->state(), _HVXSessionConnectionInfo::kStateStarted);
    EXPECT_EQ(inviter_.connection->connectionInfos().size(), 1u) << "the peer's archive filled the inviter's record";

    inviter_.connection->sendData(hvx::Data{1, 2, 3});
    invited_.connection->sendData(hvx::Data{9});
    ASSERT_TRUE(waitFor([this] { return !inviter_.delegate->received.empty() && !invited_.delegate->received.empty(); }));
    // Each side must receive exactly the other's packet, with none lost, repeated or echoed back
    // to its sender.
    EXPECT_EQ(invited_.delegate->received, std::vector<hvx::Data>{hvx::Data({1, 2, 3})});
    EXPECT_EQ(inviter_.delegate->received, std::vector<hvx::Data>{hvx::Data({9})});

    // One side stops, and the delegates of both are told once.
    inviter_.connection->stopConnection();
    ASSERT_TRUE(waitFor([this] { return inviter_.delegate->stops == 1 && invited_.delegate->stops == 1; }));
    EXPECT_FALSE(inviter_.connection->connectionActive());
    EXPECT_FALSE(invited_.connection->connectionActive());
    EXPECT_EQ(inviter_.connection->connectionInfos()[0]->state(), _HVXSessionConnectionInfo::kStateFinished);
    EXPECT_EQ(invited_.connection->connectionInfos()[0]->state(), _HVXSessionConnectionInfo::kStateStarted)
        << "a did-stop leaves the record's state";
  }
}

// The inviter gives its data but never starts, so no hello arrives. The test clock brackets the
// limit: at 9.5 seconds there is no report yet, and at 10.5 there is one.
TEST_F(SessionConnectionEngineTest, ThePeerThatNeverAnswersEndsTheStartWithAnErrorAfterTenSeconds) {
  inviter_ = make();
  invited_ = make();
  createData(inviter_);
  invited_.connection->receivedRemoteConnectionData(*inviter_.archive);
  createData(invited_);
  // No error handler is needed here, since a start that was accepted and later timed out is
  // reported through the delegate.
  invited_.connection->startConnectionAsInitiatorPeerProtocolVersionErrorHandler(false, 1, nullptr);
  engine_.runReady();
  engine_.advance(9.5);
  EXPECT_TRUE(invited_.delegate->starts.empty());
  engine_.advance(1);
  ASSERT_EQ(invited_.delegate->starts, std::vector<bool>{false});
  ASSERT_TRUE(invited_.delegate->startErrors[0].has_value());
  EXPECT_EQ(invited_.delegate->startErrors[0]->code(), kLDXErrorStartTimedOut);
  // The error's user info answers to the keys the library gives for the ended report.
  const hvx::WeakLinkedFunction returnCodeKey = QLWeakLinkSymbol(kLDXErrorReturnCodeSymbol, kLudrixServicesLibraryName);
  ASSERT_NE(returnCodeKey, nullptr);
  const hvx::Value* code =
      invited_.delegate->startErrors[0]->userInfo().find(reinterpret_cast<ConfluoKeyFunction>(returnCodeKey)());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->int64Value(), kLDXErrorStartTimedOut);
  // A timed-out start finishes the record, unlike a start that the engine refuses at once, which
  // leaves it in the starting state.
  EXPECT_EQ(invited_.connection->connectionInfos()[0]->state(), _HVXSessionConnectionInfo::kStateFinished);
  EXPECT_FALSE(invited_.connection->connectionActive());
}

// Errors known at the moment of starting go to the handler passed to the start call, and the
// delegate hears nothing. Two such errors are covered: a peer without a usable address and a
// connection without a record.
TEST_F(SessionConnectionEngineTest, StartErrorsReachTheErrorHandlerAndLeaveTheRecordStarting) {
  // The peer's archive names no address the engine can reach: the engine refuses the start.
  inviter_ = make();
  createData(inviter_);
  const hvx::Data archive = *hvx::encodeSessionConnectionArchive({hvx::Data{1, 2}, hvx::Data(32, 7), std::nullopt, "x"});
  inviter_.connection->receivedRemoteConnectionData(archive);
  std::vector<int64_t> codes;
  // A call without an error would be recorded as 0, so it would fail the comparison below and not
  // pass unnoticed.
  inviter_.connection->startConnectionAsInitiatorPeerProtocolVersionErrorHandler(
      true, 1, [&codes](const std::optional<HVXError>& error) { codes.push_back(error ? error->code() : 0); });
  engine_.runUntil([&codes] { return !codes.empty(); }, 5);
  EXPECT_EQ(codes, std::vector<int64_t>{kLDXErrorNoPeerAddress});
  EXPECT_EQ(inviter_.connection->connectionInfos()[0]->state(), _HVXSessionConnectionInfo::kStateStarting);
  EXPECT_TRUE(inviter_.delegate->starts.empty());

  // With no record to start, the handler hears of it too rather than nothing happening.
  invited_ = make();
  codes.clear();
  // No data was created or received on this side, so there is no record to start and the answer is
  // the no-such-call error.
  invited_.connection->startConnectionAsInitiatorPeerProtocolVersionErrorHandler(
      false, 1, [&codes](const std::optional<HVXError>& error) { codes.push_back(error ? error->code() : 0); });
  engine_.runUntil([&codes] { return !codes.empty(); }, 5);
  EXPECT_EQ(codes, std::vector<int64_t>{kLDXErrorNoSuchCall});
}

// The engine can report on a call that the connection has no record of. Such a report must be
// logged and then dropped, without touching the record that does exist.
TEST_F(SessionConnectionEngineTest, UnknownCallIDsAreLoggedAndChangeNothing) {
  inviter_ = make();
  createData(inviter_);
  // An unrelated conference object, used only because the delegate methods take a reference to
  // one.
  const std::shared_ptr<platform::conference::LoopbackConfluo> other = platform::conference::LoopbackConfluo::create();
  Confluo& engineless = *other;
  // Empty user info has no call ID in it, which the log shows as 0.
  const ConfluoUserInfo info;
  inviter_.connection->conferenceDidStartSessionWithUserInfo(engineless, true, info);
  // The log prints the ID in decimal: 0xDEAD is 13*4096 + 14*256 + 10*16 + 13 = 57005.
  inviter_.connection->conferenceDidStopWithCallIDError(engineless, 0xDEAD, std::nullopt);
  engine_.runReady();
  EXPECT_EQ(logged("didStartSession returned a callID we do not recognize 0"), 1u);
  EXPECT_EQ(logged("didStopWithCallID returned a callID we do not recognize 57005"), 1u);
  EXPECT_TRUE(inviter_.delegate->starts.empty());
  EXPECT_EQ(inviter_.delegate->stops, 0);
  EXPECT_FALSE(inviter_.connection->connectionActive());
  EXPECT_EQ(inviter_.connection->connectionInfos()[0]->state(), _HVXSessionConnectionInfo::kStateDataRequested);
}

// Without the library a connection can still be made, but it has no engine. A request for data
// then goes unanswered, so a caller must not count on its handler being called.
TEST_F(SessionConnectionEngineTest, WithoutTheEngineLibraryNothingIsEverAnswered) {
  hvx::WeakLinkRegistry::shared()->unregisterLibrary(kLudrixServicesLibraryName);
  // Has to follow the removal of the library and precede make(); otherwise the connection could be
  // given the engine found earlier.
  _HVXSessionConnection::resetResolvedEngineForTesting();
  inviter_ = make();
  EXPECT_FALSE(inviter_.connection->hasEngine());
  bool called = false;
  inviter_.connection->createConnectionDataHandler(false, [&called](const auto&, const auto&) { called = true; });
  inviter_.connection->sendData(hvx::Data{1});
  // The condition is never true, so this runs for the whole 0.05 and gives a late answer the
  // chance to show up.
  engine_.runUntil([] { return false; }, 0.05);
  EXPECT_FALSE(called);
  EXPECT_EQ(logged("No connection, bailing..."), 1u);
}

TEST_F(SessionConnectionEngineTest, AnUnreadableArchiveLeavesTheRecordWithoutRemoteData) {
  inviter_ = make();
  // The signature of a binary property list followed by a single byte: it looks like the right
  // format but has no content to read. The record is still created, with its remote fields empty.
  inviter_.connection->receivedRemoteConnectionData(hvx::Data{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1});
  engine_.runReady();
  ASSERT_EQ(inviter_.connection->connectionInfos().size(), 1u);
  const std::shared_ptr<_HVXSessionConnectionInfo> record = inviter_.connection->connectionInfos()[0];
  EXPECT_FALSE(record->remoteICEData() || record->remoteSKEData() || record->remoteCallInfoData() || record->peerCN());
}

// The archive comes from the peer, so decoding is strict: an unknown key or a value of the wrong
// kind rejects the whole archive, not just that entry. A null value counts as absent.
TEST(SessionConnectionArchiveTest, OnlyTheFourKeysOfTheirKindsAreTaken) {
  const hvx::Data blob{1, 2};
  const struct {
    const char* name;
    hvx::ValueDictionary top;
    bool taken;
  } cases[] = {
      {"all four", {{"connectionData", hvx::Value(blob)}, {"skeData", hvx::Value(blob)},
                    {"callInfoData", hvx::Value(blob)}, {"cn", hvx::Value("me")}}, true},
      {"nulls and absences", {{"connectionData", hvx::Value(blob)}, {"cn", hvx::Value()}}, true},
      {"cn as bytes", {{"connectionData", hvx::Value(blob)}, {"cn", hvx::Value(blob)}}, false},
      {"a blob as text", {{"skeData", hvx::Value("text")}}, false},
      {"another key", {{"connectionData", hvx::Value(blob)}, {"$objects", hvx::Value(blob)}}, false},
      {"a nested dictionary", {{"connectionData", hvx::Value(hvx::ValueDictionary{})}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoded with the general plist writer, because the archive's own encoder takes typed fields
    // and could not produce the wrong kinds these cases need.
    const hvx::PlistEncodeResult bytes = hvx::BinaryPlistWriter::encode(hvx::Value(c.top));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(hvx::decodeSessionConnectionArchive(*bytes.bytes).has_value(), c.taken);
  }
  const hvx::PlistEncodeResult array = hvx::BinaryPlistWriter::encode(hvx::Value(hvx::Value::Array{hvx::Value(blob)}));
  EXPECT_FALSE(hvx::decodeSessionConnectionArchive(*array.bytes).has_value()) << "the top must be a dictionary";

  // What the connection writes reads back; neither blob means no archive at all.
  const hvx::SessionConnectionArchive written{blob, hvx::Data(32, 5), std::nullopt, std::string("me")};
  const std::optional<hvx::SessionConnectionArchive> read =
      hvx::decodeSessionConnectionArchive(*hvx::encodeSessionConnectionArchive(written));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->connectionData, written.connectionData);
  EXPECT_EQ(read->skeData, written.skeData);
  EXPECT_FALSE(read->callInfoData.has_value());
  EXPECT_EQ(read->cn, written.cn);
  // Call info and a name are given here, but without connection data or SKE data there is nothing
  // worth sending, so the encoder returns no archive.
  EXPECT_FALSE(hvx::encodeSessionConnectionArchive({std::nullopt, std::nullopt, blob, std::string("me")}));
}

// Fixes which record speaks for the connection when there are several. The result depends on the
// state of each record, on whether it is being handed off, and on its place in the list.
TEST(SessionConnectionRecordsTest, BestCallIDPrefersTheLastLiveRecord) {
  platform::TestEngine engine;
  struct Row {
    int64_t state;
    bool handedOff;
  };
  const struct {
    const char* name;
    std::vector<Row> rows;
    int64_t expected;  // call IDs are 1, 2, 3 in list order
  } cases[] = {
      {"4, 3, 1: the last unfinished", {{4, false}, {3, false}, {1, false}}, 3},
      {"3 handed off, then 4: the early one", {{3, true}, {4, false}}, 1},
      {"2 handed off, 3 handed off: the last of states 0-2", {{2, true}, {3, true}}, 1},
      {"all finished: the last", {{4, false}, {4, false}}, 2},
      {"none", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<_HVXSessionConnection> connection = _HVXSessionConnection::initWithQueue(std::nullopt);
    uint32_t callID = 0;
    for (const Row& row : c.rows) {
      auto info = std::make_shared<_HVXSessionConnectionInfo>();
      // Counting up before use makes the call ID equal to the position in the list, starting at 1,
      // so an expected value names a record directly.
      info->setCallID(++callID);
      info->setState(row.state);
      info->setIsBeingHandedOff(row.handedOff);
      connection->addConnectionInfoForTesting(info);
    }
    EXPECT_EQ(connection->bestCallID(), c.expected);
  }
}

// The limit is inclusive: with an interval of 10, outages aged 5 and 10 seconds count and the one
// aged 11 does not. With an interval of 0, only an outage at this very moment is left.
TEST(SessionConnectionRecordsTest, OutagesOlderThanTheIntervalAreForgotten) {
  platform::TestEngine engine;
  // Read once, so the ages in the cases are measured from one point. The test clock stands still
  // until advanced, which makes the case lying exactly on the limit dependable.
  const double now = QLTimeOfDay();
  const struct {
    double interval;
    std::vector<double> agesInSeconds;
    uint32_t left;
  } cases[] = {
      {10.0, {5, 10, 11}, 2},
      {10.0, {}, 0},
      {0.0, {0, 1}, 1},
  };
  for (const auto& c : cases) {
    _HVXSessionConnectionInfo info;
    for (double age : c.agesInSeconds) info.addRemotePacketOutageAtForTesting(now - age);
    EXPECT_EQ(info._numberOfOutagesSinceInterval(c.interval), c.left);
    // Counting also removes the old entries, so the stored list shrinks to the same number.
    EXPECT_EQ(info.remotePacketOutageTimes().size(), c.left);
  }
  _HVXSessionConnectionInfo info;
  info._addRemotePacketOutage();
  // After exactly 30 seconds the outage still counts; half a second later it is gone.
  engine.advance(30);
  EXPECT_EQ(info._numberOfOutagesSinceInterval(30), 1u);
  engine.advance(0.5);
  EXPECT_EQ(info._numberOfOutagesSinceInterval(30), 0u);
}

TEST_F(SessionConnectionEngineTest, TheEngineIsToldThePeerVersionTheCapabilitiesAndThePeerName) {
  // An engine that records what it is told, registered in the loopback engine's place.
  class RecordingConfluo final : public Confluo {
   public:
    void setDelegate(std::weak_ptr<ConfluoDelegate>) override {}
    // Every call gets the same ID. That does no harm here, because each connection in the loop has
    // a single record of its own.
    uint32_t initializeNewCall() override { return 77; }
    void setPeerCNCallID(const std::optional<std::string>& cn, uint32_t) override { peerCN = cn; }
    // Notes whether the peer's data was passed along, then answers with neither a dictionary nor
    // an error. The answer is posted to the given queue and not made inside the call.
    void inviteDictionaryForCallID(uint32_t, const std::optional<hvx::ValueDictionary>& remote, double,
                                   InviteDictionaryBlock block, platform::Queue queue) override {
      remoteGiven = remote.has_value();
      queue.async([block] { block(std::nullopt, std::nullopt); });
    }
    void setPeerProtocolVersionForCallID(uint32_t version, uint32_t) override { versions.push_back(version); }
    // Accepts every start and keeps what it was told. The error output is left alone, since the
    // start succeeds.
    bool startConnectionWithCallID(uint32_t, const std::optional<hvx::ValueDictionary>&, bool caller,
                                   const std::optional<hvx::ValueDictionary>&, bool, const VQCapabilities& capabilities,
                                   std::optional<HVXError>*) override {
      callers.push_back(caller);
      given = capabilities;
      return true;
    }
    void sendDataForCallID(const hvx::Data&, uint32_t, bool) override {}
    void stopCallID(uint32_t) override {}
    uint32_t natType() override { return 3; }
    std::optional<std::string> peerCN;
    bool remoteGiven = false;
    std::vector<uint32_t> versions;
    std::vector<bool> callers;
    VQCapabilities given;
  };
  class RecordingConfluoClass final : public ConfluoClass {
   public:
    // Hands the same engine to each connection, so its recordings add up over the loop. This is
    // why the test compares a running count and looks at the last version.
    std::shared_ptr<Confluo> makeConference() override { return engine; }
    std::shared_ptr<RecordingConfluo> engine = std::make_shared<RecordingConfluo>();
  };
  auto recording = std::make_shared<RecordingConfluoClass>();
  // Registered under the same library and class name as the loopback engine. The reset that
  // follows makes the next connection look the class up again and find this one.
  hvx::WeakLinkRegistry::shared()->registerClass(std::string(kLudrixServicesLibraryName), std::string(kConfluoClassName),
                                                 recording);
  _HVXSessionConnection::resetResolvedEngineForTesting();
  size_t starts = 0;
  // Pairs of session version and the version the engine should be told, which is one lower: 2
  // becomes 1 and 1 becomes 0. Version 0 stays 0, since subtracting from an unsigned zero would
  // wrap around to a huge number.
  for (const std::pair<uint32_t, uint32_t>& versions : {std::pair{1u, 0u}, std::pair{2u, 1u}, std::pair{0u, 0u}}) {
    const uint32_t sessionVersion = versions.first;
    const uint32_t engineVersion = versions.second;
    ConnectionTestSide side = make();
    // Given before the connection asks for its own data, so that the engine receives the peer's
    // part along with the request.
    side.connection->receivedRemoteConnectionData(
        *hvx::encodeSessionConnectionArchive({hvx::Data{1}, hvx::Data{2}, std::nullopt, std::string("peer-cn")}));
    createData(side);
    EXPECT_TRUE(recording->engine->remoteGiven) << "the peer's data came first";
    EXPECT_FALSE(side.archive.has_value()) << "an invite dictionary with neither blob makes no archive";
    side.connection->startConnectionAsInitiatorPeerProtocolVersionErrorHandler(false, sessionVersion, nullptr);
    ++starts;
    // The start reaches the engine through a queue, so the test waits until this round's call has
    // been recorded.
    engine_.runUntil([&recording, starts] { return recording->engine->callers.size() == starts; }, 5);
    ASSERT_FALSE(recording->engine->versions.empty());
    EXPECT_EQ(recording->engine->versions.back(), engineVersion) << sessionVersion;
    EXPECT_EQ(side.connection->natType(), 3u);
  }
  EXPECT_EQ(recording->engine->peerCN, std::optional<std::string>("peer-cn"));
  EXPECT_EQ(recording->engine->callers, (std::vector<bool>{false, false, false}));
  // The connection carries data only: key exchange and DTLS are switched on, audio and video off.
  EXPECT_TRUE(recording->engine->given.isKeyExchangeEnabled());
  EXPECT_TRUE(recording->engine->given.isDTLSEnabled());
  EXPECT_FALSE(recording->engine->given.isAudioEnabled());
  EXPECT_FALSE(recording->engine->given.isVideoEnabled());
}

// A record's own common name is the one of the certificate the push server issued for this
// device's push identity; the archive carries it to the peer's record. Without a push identity,
// or with a certificate that does not read, there is none.
TEST_F(SessionConnectionEngineTest, ARecordsCommonNameIsThePushCertificatesAndReachesThePeer) {
  hvx::test::TemporaryRoot root("hvx-session-cn");
  ASSERT_TRUE(root.ready());
  std::string error;
  auto lockState = std::make_shared<platform::SettableProtectionState>();
  std::shared_ptr<platform::CredentialStore> store =
      platform::CredentialStore::open(platform::RootDirectory::state(), lockState, &error);
  ASSERT_TRUE(store) << error;
  // Must come before the identity store below, which is given no store of its own and so works on
  // the shared one.
  platform::SharedCredentialStore::install(store);
  // 64 hexadecimal characters, standing for 32 bytes. The log may show the length and the first
  // four characters, but not the whole text.
  const std::string tokenHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  hvx::crypto::KeyRef key = hvx::test::generateTestKey("ED25519");
  ASSERT_TRUE(key);
  platform::CredentialPushIdentityStore identities;

  struct Case {
    const char* name;
    std::optional<hvx::Data> certificate;  // none: no push identity
    std::optional<std::string> commonName;
  };
  // The order matters, because what one case saves is still stored in the next. The case without
  // an identity has to come first, while the store is empty; each later one replaces the
  // certificate.
  const std::vector<Case> cases = {
      {"no push identity yet", std::nullopt, std::nullopt},
      {"a certificate that does not read", hvx::Data{0x30, 0x03, 0x01, 0x02, 0x03}, std::nullopt},
      {"the push server's certificate", hvx::test::selfSignedCertificate(key, tokenHex), tokenHex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.certificate) {
      ASSERT_TRUE(identities.saveKey(key));
      // The key and the token record are both saved before the connections are made, because the
      // name is read while the connection creates its data.
      ASSERT_TRUE(identities.saveTokenRecord({hvx::Data(32, 0x11), *c.certificate}));
    }
    sink_->clear();
    inviter_ = make();
    invited_ = make();
    createData(inviter_);
    ASSERT_TRUE(inviter_.archive);
    EXPECT_EQ(inviter_.connection->connectionInfos()[0]->localCN(), c.commonName);
    invited_.connection->receivedRemoteConnectionData(*inviter_.archive);
    // The record has to exist before it can be indexed in the next line.
    ASSERT_TRUE(waitFor([&] { return !invited_.connection->connectionInfos().empty(); }));
    EXPECT_EQ(invited_.connection->connectionInfos()[0]->peerCN(), c.commonName);
    // The token it is stays out of the log.
    EXPECT_EQ(logged(tokenHex), 0u);
    // The masked form, or (null) when there is no name, must appear at least once. The exact
    // number is left open, since both connections write to this log.
    EXPECT_GT(logged(c.commonName ? "firstCommonName = <64 chars: 0011...>" : "firstCommonName = (null)"), 0u);
  }
  // The connections are released before the store they may read from is withdrawn.
  inviter_ = ConnectionTestSide{};
  invited_ = ConnectionTestSide{};
  // The shared store outlives this test unless it is removed, and a saved identity would then give
  // records in later tests a common name they do not expect.
  platform::SharedCredentialStore::install(nullptr);
}
