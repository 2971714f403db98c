/*
 * Puts a message store map over the database fixture, so that a test can get a store by protection
 * class, send it requests and look at the rows that result. Tests build a request with one of the
 * two parameter helpers, pass it to storeOutgoing, which drives the engine until due work has run,
 * and then read through the store or count rows in the database file itself. The hand-off flag is
 * shared with the installed factory, which is how a test body can still change what the map is
 * told.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/map/HVXDMessageStoreMap.h"
#include "HVXAgent/store/store/HVXDMessageStore.h"
#include "StoreDatabaseFixture.h"

namespace hvx::test {

// The database fixture with the store map on the test's system monitor; hand-off supported
// unless a test says otherwise.
class MessageStoreFixture : public StoreDatabaseFixture {
 protected:
  // The factory holds the monitor weakly, so an installed factory does not lengthen the monitor's
  // life. The flag is captured as a shared pointer and read at the moment the map asks, so a test
  // writes *handoff_ = false instead of installing a factory of its own.
  void SetUp() override {
    StoreDatabaseFixture::SetUp();
    std::weak_ptr<QLSystemMonitor> weak = monitor_;
    auto handoff = handoff_;
    hvx::Instances::installFactoryForTesting<::HVXDMessageStoreMap>([weak, handoff]() -> std::shared_ptr<::HVXDMessageStoreMap> {
      return hvx::store::HVXDMessageStoreMap::create({.monitor = [weak] { return weak.lock(); },
                                                      .supportsHandoff = [handoff] { return *handoff; }});
    });
  }

  void TearDown() override {
    engine_.runReady();
    StoreDatabaseFixture::TearDown();
  }

  // The cast is unchecked and relies on the factory above, which makes the map these stores come
  // from. A null store stays null through it, which is what tests check for a class without a
  // store.
  std::shared_ptr<hvx::store::HVXDMessageStore> store(uint32_t dataProtectionClass = kHVXDataProtectionClassD) {
    return std::static_pointer_cast<hvx::store::HVXDMessageStore>(
        ::HVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass));
  }

  // A send request with every stored property set.
  static HVXSendParameters fullParameters(const std::string& account = "account-1") {
    HVXSendParameters p;
    hvx::ValueDictionary message;
    message.set("t", hvx::Value(std::string("hello")));
    p.setMessage(message);
    p.setData(hvx::Data{1, 2, 3});
    hvx::ValueDictionary protobuf;
    protobuf.set("type", hvx::Value(int64_t{7}));
    p.setProtobuf(protobuf);
    p.setFromID(std::string("mailto:me@example.com"));
    p.setDestinations(std::vector<std::string>{"tel:+15550001", "device:ABC"});
    p.setAccountUUID(account);
    p.setUseDictAsTopLevel(true);
    p.setDataToEncrypt(hvx::Data{9, 9});
    p.setEncryptPayload(true);
    p.setCompressPayload(true);
    p.setWantsResponse(true);
    p.setTimeout(3600);
    p.setEnforceRemoteTimeouts(true);
    p.setCommand(227);
    p.setWantsDeliveryStatus(true);
    hvx::ValueDictionary context;
    context.set("c", hvx::Value(int64_t{1}));
    p.setDeliveryStatusContext(context);
    p.setMessageUUID(hvx::Data(16, 0xAB));
    // Reads of unsent messages in these tests ask for 200. Rows from minimalParameters, which
    // leave the priority unset, are found by such reads too.
    p.setPriority(200);
    p.setIdentifier(std::string("identifier-1"));
    p.setAlternateCallbackID(std::string("alternate-1"));
    p.setLocalDelivery(true);
    p.setPeerResponseIdentifier(std::string("peer-1"));
    p.setExpectsPeerResponse(true);
    p.setWantsAppAck(true);
    p.setFireAndForget(true);
    p.setNonWaking(true);
    p.setCadenzIdentifiersOverride(std::vector<std::string>{"budget-a", "budget-b"});
    p.setBypassCadenz(true);
    p.setMainAccountUUID(std::string("main-account"));
    p.setLocalDestinationDeviceUUID(std::string("device-1"));
    p.setMessageType(2);
    p.setAlwaysSkipSelf(true);
    return p;
  }

  // Destinations and a non-empty account are the parts a request cannot lack: without either one
  // the store reports the message as not stored.
  static HVXSendParameters minimalParameters(const std::string& account = "account-1") {
    HVXSendParameters p;
    hvx::ValueDictionary message;
    message.set("t", hvx::Value(std::string("hi")));
    p.setMessage(message);
    p.setDestinations(std::vector<std::string>{"tel:+15550001"});
    p.setAccountUUID(account);
    return p;
  }

  struct Stored {
    std::string guid;
    bool stored = false;
    bool canSend = false;
  };

  // Stores on the main queue and runs the engine's due work: the store's queue, then the
  // completion on the main queue.
  std::optional<Stored> storeOutgoing(const std::shared_ptr<hvx::store::HVXDMessageStore>& target,
                                      const HVXSendParameters& parameters, const std::string& guid = "",
                                      bool canSend = false, bool canBypass = true) {
    // The result is shared with the completion, so a completion that runs after this method has
    // returned still writes to live memory. An empty optional means that no completion ran. A
    // refused message gives a value whose stored is false, so a test that cares has to check that
    // field as well.
    auto result = std::make_shared<std::optional<Stored>>();
    target->storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
        parameters, guid, canSend, canBypass, platform::Queue::main(),
        [result](const std::string& used, bool stored, bool send) { *result = Stored{used, stored, send}; });
    engine_.runReady();
    return *result;
  }

  // Queued store work runs first, since the count reads the file directly and would miss rows
  // still waiting. A class whose file was never made counts as 0. The condition is pasted into the
  // SQL as it stands, and the default 1 matches all rows.
  int64_t rows(uint32_t dataProtectionClass, const std::string& where = "1") {
    runStoreQueuesOnly();
    if (!std::filesystem::exists(databasePath(dataProtectionClass))) return 0;
    return countOnFile(databasePath(dataProtectionClass), "SELECT COUNT(*) FROM outgoing_message WHERE " + where);
  }

  std::shared_ptr<bool> handoff_ = std::make_shared<bool>(true);
};

}  // namespace hvx::test
