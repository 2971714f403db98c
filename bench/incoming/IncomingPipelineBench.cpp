// A server message through the receive path: pushed, stored in the class D store, decrypted (a
// pass-through decryption), decoded, queued as a client event and acknowledged (its stored copy
// deleted by its storage GUID), in batches on one topic and spread over 16 topics; against raw
// SQLite inserting and deleting the same rows on the same file. Report each pipeline figure
// over its baseline.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/core/ipc/DaemonListenerProtocolEncoder.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/api/IncomingMessageDecryption.h"
#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/database/HVXDatabaseStoreTable.h"
#include "HVXAgent/store/incoming/IncomingRemoteMessages.h"
#include "HVXAgent/store/map/HVXDMessageStoreMap.h"
#include "bench/support/BaselineRatioReporter.h"
#include "bench/support/QuietDaemon.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/log/Logger.h"
#include "platform/messaging/QJCoding.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/runtime/QLMultiQueue.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// Measures messages passing through the receive path, from their arrival to the deletion of their
// stored copies, next to bare SQLite doing inserts and deletes. BenchPipeline writes service
// definitions under a temporary root, installs the shared instances and feeds pushes in; the
// decryption answers at once, and BenchDaemon collects GUIDs from the client events. runBatch
// deletes by those GUIDs, so delivery has to finish before deletion begins. The baseline first
// runs a pipeline batch, because it works on the database file and table which that leaves behind.
constexpr uint32_t kD = kHVXDataProtectionClassD;
constexpr int kBatch = 100;
constexpr int kTopics = 16;

// The same name serves as service identifier, push topic, plist file name and topic of delivery,
// so these stay in step as long as they come from here.
std::string topicName(int i) { return "com.vexlo.private.bench" + std::to_string(i); }

hvx::ValueDictionary pushOf(int64_t n) {
  hvx::ValueDictionary payload;
  payload.set("n", hvx::Value(n));
  payload.set("body", hvx::Value(hvx::Data(1000, 7)));
  hvx::ValueDictionary message;
  message.set("c", hvx::Value(int64_t{227}));
  hvx::Data uuid(16, 0);
  // Puts n into the first eight bytes, lowest byte first, so that different numbers give different
  // UUIDs: 258 gives 2, 1 and then zeros.
  for (int i = 0; i < 8; ++i) uuid[i] = static_cast<uint8_t>(n >> (8 * i));
  message.set(std::string(HVXUUIDKey), hvx::Value(uuid));
  // The payload is encoded on its own and nested as data; PassThroughDecryption later hands on
  // these same bytes as the decrypted ones.
  message.set("P", hvx::Value(*QJEncodeDictionary(payload)));
  return message;
}

class PassThroughDecryption final : public hvx::store::IncomingMessageDecryption {
 public:
  void _optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
      const std::optional<hvx::ValueDictionary>& message, const std::optional<hvx::Data>&,
      const std::optional<std::string>&, const std::optional<std::string>&, bool, Completion completion) override {
    hvx::ValueDictionary result;
    if (const hvx::Value* p = message ? message->find("P") : nullptr) {
      result.set(std::string(hvx::store::kIncomingMessageDecryptedDataKey), *p);
    }
    completion(result);
  }
  void decryptIncomingMessageForTopicFromIDWhenWaitingCompletionBlock(const std::optional<hvx::ValueDictionary>& message,
                                                                      const std::optional<std::string>& topic,
                                                                      const std::optional<std::string>& fromID,
                                                                      WhenWaiting, Completion completion) override {
    _optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(message, std::nullopt, topic, fromID,
                                                                                true, std::move(completion));
  }
  void _handleIncomingAttachmentMessageForTopicFromIDCompletionBlock(const std::optional<hvx::ValueDictionary>&,
                                                                     const std::optional<std::string>&,
                                                                     const std::optional<std::string>&,
                                                                     Completion completion) override {
    completion(std::nullopt);
  }
};

// Delivers each event at once to an encoder whose sink keeps the storage GUIDs to acknowledge.
class BenchDaemon final : public hvx::bench::QuietDaemon {
 public:
  // Filled while events are broadcast and emptied by runBatch, which also uses its size to tell
  // when a batch has been delivered.
  std::vector<std::string> toAcknowledge;

  void enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock block, const std::optional<std::string>&, const std::optional<std::string>&,
      std::optional<int64_t>, uint32_t, const std::shared_ptr<QLMessageContext>&) override {
    // The encoder turns a call made by the block into an EncodedCall, whose second argument is
    // taken as the storage GUID. Calls with fewer than two arguments, or with a second one that is
    // not a string, add nothing.
    auto proxy = std::make_shared<hvx::DaemonListenerProtocolEncoder>([this](hvx::EncodedCall call) {
      const hvx::Value::Array arguments =
          call.message.get<hvx::Value::Array>(hvx::kCallArgumentsKey).value_or(hvx::Value::Array());
      if (arguments.size() > 1) {
        if (const std::string* guid = arguments[1].stringValue()) toAcknowledge.push_back(*guid);
      }
    });
    if (block) block(proxy);
  }
};

// A root whose services keep their messages in class D, the stores, and the receive path.
class BenchPipeline {
 public:
  BenchPipeline() {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    for (int i = 0; i < kTopics; ++i) {
      hvx::ValueDictionary definition{{std::string(HVXServicePropertyIdentifier), hvx::Value(topicName(i))},
                                      {std::string(HVXServicePropertyPushTopic), hvx::Value(topicName(i))},
                                      {std::string(HVXServicePropertyDataProtectionClass), hvx::Value("D")}};
      // The definitions are written before the service controller is created further down, so they
      // are on disk whenever it reads them.
      std::filesystem::create_directories(root_.path() / "conf" / "services");
      hvx::test::writeFile(root_.path() / "conf" / "services" / (topicName(i) + ".plist"),
                           *hvx::XmlPlistWriter::encode(hvx::Value(definition)).bytes);
    }
    monitor_ = QLSystemMonitor::create({}, std::make_shared<platform::SettableProtectionState>());
    auto monitor = monitor_;
    hvx::Instances::installForTesting<QLSystemMonitor>(monitor_);
    // A factory instead of a finished object: the table is built when the lambda is called. The
    // captured pointer keeps the monitor alive for as long as the factory exists.
    hvx::Instances::installFactoryForTesting<hvx::store::HVXDatabaseStoreTable>(
        [monitor] { return std::make_shared<hvx::store::HVXDatabaseStoreTable>([monitor] { return monitor; }); });
    hvx::Instances::installFactoryForTesting<::HVXDMessageStoreMap>([monitor]() -> std::shared_ptr<::HVXDMessageStoreMap> {
      return hvx::store::HVXDMessageStoreMap::create(
          {.monitor = [monitor] { return monitor; }, .supportsHandoff = [] { return false; }});
    });
    hvx::Instances::installForTesting<::HVXDServiceController>(hvx::core::HVXDServiceController::create());
    hvx::Instances::installForTesting<::HVXDaemon>(daemon_);
    hvx::Instances::installForTesting<hvx::store::IncomingMessageDecryption>(std::make_shared<PassThroughDecryption>());
    queue_ = QLMultiQueue::create(platform::Queue::main());
    // The receive path's callback holds a weak reference, so it does not keep the queue alive;
    // once queue_ is reset, a late block is dropped.
    std::weak_ptr<QLMultiQueue> weakQueue = queue_;
    incoming_ = hvx::store::IncomingRemoteMessages::create(
        nullptr, [weakQueue](QLMultiQueue::Block block, double timeout, const std::string& key) {
          // The callback receives the timeout before the key, while the queue takes the key first.
          if (auto queue = weakQueue.lock()) queue->addBlockForKeyWithTimeoutDescription(std::move(block), key, timeout, "bench");
        });
  }
  ~BenchPipeline() {
    // The receive path goes before the queue it posts to, and both go before the shared instances.
    // The last engine run handles what this leaves ready while the engine and the temporary root
    // still exist, since members are destroyed after this body.
    incoming_.reset();
    queue_.reset();
    hvx::Instances::resetForTesting();
    engine_.runReady();
  }

  // One batch: every push delivered and acknowledged, every stored row written and deleted.
  void runBatch(int topics) {
    for (int i = 0; i < kBatch; ++i) {
      // Spreads the batch in turn: with 16 topics, topics 0 to 3 get seven messages and the others
      // six. topics has to lie between 1 and kTopics, since the modulo needs a nonzero divisor and
      // definitions exist for kTopics names. next_ runs on across batches, so a UUID is not sent
      // twice.
      incoming_->handlerDidReceiveMessageForTopicFromIDMessageContext(pushOf(next_++), topicName(i % topics),
                                                                      std::string("mailto:friend@example.com"), {});
    }
    // Delivery needs work on the class D database and on the engine, so the loop alternates
    // between them until 100 GUIDs have come in. It has no time limit and relies on the 100 pushes
    // yielding as many GUIDs.
    while (daemon_->toAcknowledge.size() < static_cast<size_t>(kBatch)) {
      HVXDatabasePerformBlock([] {}, true, kD);
      engine_.runReady();
    }
    for (const std::string& guid : daemon_->toAcknowledge) HVXDMessageStore::AllStores::deleteIncomingMessageWithGUID(guid);
    // Cleared because the next batch counts from zero. The database and the engine then run once
    // more, so that the deletions fall into this batch's time.
    daemon_->toAcknowledge.clear();
    HVXDatabasePerformBlock([] {}, true, kD);
    engine_.runReady();
  }

  sqlite3* openRaw() {
    // The store's own connection is closed first, inside a database block, and the raw handle then
    // takes over the file. The caller owns the returned handle and has to close it.
    HVXDatabasePerformBlock([] { HVXDatabaseClose(kD); }, true, kD);
    sqlite3* db = nullptr;
    sqlite3_open((root_.path() / "Library" / "Halvix" / "hvx.db").c_str(), &db);
    return db;
  }

 private:
  // Declared first, so it is built before the other members and destroyed after them.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-bench-incoming"};
  std::shared_ptr<QLSystemMonitor> monitor_;
  std::shared_ptr<BenchDaemon> daemon_ = std::make_shared<BenchDaemon>();
  std::shared_ptr<QLMultiQueue> queue_;
  std::shared_ptr<hvx::store::IncomingRemoteMessages> incoming_;
  int64_t next_ = 1;
};

void BM_Pipeline(benchmark::State& state) {
  BenchPipeline pipeline;
  pipeline.runBatch(static_cast<int>(state.range(0)));  // the database made and warm
  for (auto _ : state) pipeline.runBatch(static_cast<int>(state.range(0)));
  // Counts messages, not batches: 10 iterations make 1000 items.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same rows inserted and deleted by GUID with raw prepared statements on the same file.
void BM_Pipeline_Baseline(benchmark::State& state) {
  BenchPipeline pipeline;
  // This batch makes the store create the file and the incoming_message table that the statements
  // below are prepared against. The pipeline stays in scope because it owns the temporary root.
  pipeline.runBatch(1);
  sqlite3* db = pipeline.openRaw();
  // The store's own settings of the file.
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO incoming_message (guid, topic, from_id, message_data, date, is_local) "
                     "VALUES (?, 'topic', 'from', ?, 1, 0)",
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM incoming_message WHERE guid = ?", -1, &remove, nullptr);
  // Encoded once outside the loop, so the baseline pays for writing a row but not for encoding it.
  const hvx::Data row = *QJEncodeDictionary(pushOf(1));
  // Runs on across iterations, so the GUIDs made from it do not repeat.
  int64_t n = 0;
  for (auto _ : state) {
    std::vector<std::string> guids;
    for (int i = 0; i < kBatch; ++i) {
      guids.push_back("guid-" + std::to_string(n++));
      sqlite3_bind_text(insert, 1, guids.back().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, row.data(), static_cast<int>(row.size()), SQLITE_TRANSIENT);
      // No transaction is opened, so the inserts and deletes commit one by one: 200 commits per
      // iteration.
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    for (const std::string& guid : guids) {
      sqlite3_bind_text(remove, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(remove);
      sqlite3_reset(remove);
    }
  }
  // sqlite3_close refuses with SQLITE_BUSY while prepared statements remain, so both are finalized
  // first.
  sqlite3_finalize(insert);
  sqlite3_finalize(remove);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_Pipeline)->Arg(1)->Arg(kTopics)->Unit(benchmark::kMillisecond);
// The baseline does not read its argument; registering both values gives either pipeline run a
// counterpart with the same argument.
BENCHMARK(BM_Pipeline_Baseline)->Arg(1)->Arg(kTopics)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
