/*
 * Gives the status tests a controller whose clock, peer lookups and storage are all under the
 * test's control. A request goes through the controller to the scripted peer manager, which
 * records the query and parks its completion until the test calls answer(). The result then flows
 * back through the controller to the request's own list of calls and to the shared list of
 * observer calls. Time moves only when a test advances the engine, which is how expiry and delayed
 * writes are reached.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/encryption/peers/HVXBagUtilities.h"
#include "HVXAgent/encryption/status/HVXIDStatusQueryController.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TestEngine.h"
#include "platform/serverbag/HVXServerBag.h"
#include "tests/HVXAgent/encryption/fakes/RecordingPeerIDManager.h"
#include "tests/platform/device/ConfFileWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::status_test {

using Controller = hvx::encryption::HVXIDStatusQueryController;

inline constexpr const char* kMe = "mailto:me@example.com";
// The request tests treat the two services differently: a cached valid URI answers a request on
// kOther without a lookup, but on kMessaging the unknown URIs beside it are still queried.
inline constexpr const char* kMessaging = "com.vexlo.torvik";
inline constexpr const char* kOther = "com.vexlo.qvt";
inline constexpr const char* kPeer = "mailto:peer@example.com";
inline constexpr const char* kPhone = "tel:+15550002";

// A peer-ID manager whose queries wait for the test to answer them, and whose observers the test
// can call as the daemon's other peer queries would. A valid status is cached for `validTime`.
class ScriptedPeers final : public hvx::test::RecordingPeerIDManager {
 public:
  bool startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      const std::vector<std::string>& uris, const Value& identity, const std::string& fromURI,
      const std::string& service, bool forSending, bool forRefresh, PeerQueryCompletion completion) override {
    // The base class only records the call. It is given null in place of the completion, so
    // nothing can answer the query before the test does.
    RecordingPeerIDManager::startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
        uris, identity, fromURI, service, forSending, forRefresh, nullptr);
    // One completion is parked for each recorded query, an empty one included, so that the same
    // index finds both in answer().
    waiting.push_back(std::move(completion));
    return !uris.empty();
  }
  double timeToCacheURIFromURIServiceForStatus(const std::string&, const std::string&, const std::string& service,
                                               uint64_t status) override {
    // Only status 1 uses the test's own time. The others go to the bag utilities, so the tests
    // exercise the real times for invalid and unknown results.
    return status == 1 ? validTime : HVXBagUtilities::timeToCacheResultsForIDStatusForService(status, service);
  }
  void addCompletionBlockForToken(PeerQueryObserver observer, const std::optional<std::string>& token) override {
    // A missing token is filed under the empty string, and adding again under a token in use
    // replaces the earlier observer.
    observers[token.value_or("")] = std::move(observer);
  }
  void removeCompletionBlockForToken(const std::optional<std::string>& token) override {
    observers.erase(token.value_or(""));
  }
  void addPurgeClientDataBlockForToken(PurgeClientDataBlock block, const std::optional<std::string>& token) override {
    purges[token.value_or("")] = std::move(block);
  }
  void removePurgeClientDataBlockForToken(const std::optional<std::string>& token) override {
    purges.erase(token.value_or(""));
  }

  // Answers query `index` (in start order): `withTokens` URIs true, the others false, `errors`
  // as given.
  void answer(size_t index, const std::set<std::string>& withTokens, bool success = true,
              std::optional<Value> errors = std::nullopt) {
    // A failed check here returns from answer() only; the calling test goes on.
    ASSERT_LT(index, waiting.size());
    ASSERT_TRUE(waiting[index]);
    ValueDictionary results;
    // Every URI of the query gets an entry, true or false. For a query of kPeer and kPhone,
    // withTokens {kPeer} gives kPeer true and kPhone false; a name that was not queried is
    // ignored.
    for (const std::string& uri : queries[index].uris) results.set(uri, Value(withTokens.count(uri) > 0));
    PeerQueryCompletion completion = std::move(waiting[index]);
    // A moved-from callable may still test as set, so the slot is emptied explicitly. A second
    // answer to the same index then stops at the check above.
    waiting[index] = PeerQueryCompletion();
    completion(queries[index].fromURI, Value(std::move(results)), queries[index].service, success, errors, false);
  }

  // Answered slots are emptied but not erased, so the indexes of later queries do not shift.
  std::vector<PeerQueryCompletion> waiting;
  std::map<std::string, PeerQueryObserver> observers;
  std::map<std::string, PurgeClientDataBlock> purges;
  // In seconds, and read at each call, so a test may change it midway.
  double validTime = 3600;
};

// One call of a completion or an observer.
struct Heard {
  std::optional<Value> updates;  // none when called with null
  std::string fromURI;
  std::string service;
  bool success;
  std::optional<HVXError> error;
};

// A controller on the test engine over the scripted peers, in a temporary root (its preference
// domain under prefs/).
class IDStatusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_TRUE(root_.ready());
    engine.setWallClock(800000000.0);
    // The peers are installed before the controller is created, so that the controller finds them
    // and not a real manager.
    Instances::installForTesting<::HVXPeerIDManager>(peers);
    controller = Controller::create();
    // This observer belongs to this controller and captures the fixture. A test that creates a
    // second controller has to add its own to fill `observed`.
    controller->addCompletionBlockForUniqueIdentifier(
        [this](const Value& updates, const std::string& fromURI, const std::string& service, bool success,
               const std::optional<HVXError>& error) {
          observed.push_back({updates.isNull() ? std::nullopt : std::optional<Value>(updates), fromURI, service,
                              success, error});
        },
        std::string("test"));
  }
  void TearDown() override {
    // The controller goes first, while the scripted peers are still installed, since its
    // destruction removes its observers from them. Work left on the engine then runs before the
    // preference store is taken away.
    controller.reset();
    Instances::resetForTesting();
    engine.runReady();
    platform::SharedPreferenceStore::install(nullptr);
  }

  // Requests with a null sender are refused, so the default has to be a real value.
  static Value identity() { return Value(Data{1, 2, 3}); }

  // Starts a request; its completion calls are gathered in the returned list.
  std::shared_ptr<std::vector<Heard>> request(const std::vector<std::string>& uris, const std::string& service = kMessaging,
                                              bool allowQuery = true, const std::string& fromURI = kMe,
                                              Value sender = identity()) {
    // The list is shared with the completion, which may run long after this method returns. A
    // caller sees it empty while the query waits and filled after answer().
    auto heard = std::make_shared<std::vector<Heard>>();
    controller->requestIDStatusForIDsFromIdentityFromURIFromServiceLightQueryAllowQueryCompletionBlock(
        uris, sender, fromURI, service, false, allowQuery,
        [heard](const Value& updates, const std::string& from, const std::string& svc, bool success,
                const std::optional<HVXError>& error) {
          heard->push_back({updates.isNull() ? std::nullopt : std::optional<Value>(updates), from, svc, success, error});
        });
    // Runs what is ready without moving the clock, so no cached status ages here.
    engine.runReady();
    return heard;
  }

  // {service: {uri: status}}.
  static Value statusMap(const std::string& service, const std::map<std::string, int64_t>& statuses) {
    // With no statuses the service still appears, as {service: {}}, matching what the controller
    // reports for a service without records.
    ValueDictionary byURI;
    for (const auto& [uri, status] : statuses) byURI.set(uri, Value(status));
    ValueDictionary map;
    map.set(service, Value(std::move(byURI)));
    return Value(std::move(map));
  }

  // Sets the messaging bag (type 1) and loads it.
  void setMessagingBag(const ValueDictionary& values) {
    // The file has to be written before the forced load, which reads it; running the engine then
    // delivers what the load posted before the test continues.
    const std::filesystem::path file = HVXServerBag::pathForBagType(1);
    ASSERT_TRUE(hvx::test::writeConfDictionary(file, values));
    ASSERT_TRUE(HVXServerBag::sharedInstanceForBagType(1)->forceBagLoad());
    engine.runReady();
  }

  // Counts the queries started so far, answered or not.
  size_t queryCount() const { return peers->queries.size(); }

  // Declared first, so it is built before the peers and the controller and destroyed after them.
  platform::TestEngine engine;
  hvx::test::TemporaryRoot root_{"hvx-id-status"};
  std::shared_ptr<ScriptedPeers> peers = std::make_shared<ScriptedPeers>();
  std::shared_ptr<Controller> controller;
  std::vector<Heard> observed;
};

}  // namespace hvx::status_test
