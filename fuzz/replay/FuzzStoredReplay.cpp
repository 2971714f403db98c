// Arbitrary bytes as a binary property list of stored incoming records: an array whose
// dictionaries are each replayed as a paired-device record and as a push record (under one of
// three services: plain, class-A-protected, class C), through the stored-message replay with a
// paired device whose class A keys exist and a dispatch that opens payloads beginning 0xA0.
// Whatever the records hold, each push record is replayed at most once and in ascending numeric
// "e" order (those without one last), and every dispatched record carries its storage GUID.
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/store/api/IncomingLocalMessageDispatch.h"
#include "HVXAgent/store/replay/StoredIncomingReplay.h"
#include "HVXAgent/store/replay/StoredRemoteMessageOrder.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/store/replay/KeyHelpers.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

// A record's place in the input picks its topic as index % 3, so records 0, 3 and 6 share the
// first and record 4 gets the second. The order here has to match the properties that Catalogue
// gives each index.
const char* const kTopics[] = {"com.vexlo.private.fuzzreplay.plain", "com.vexlo.private.fuzzreplay.classa",
                               "com.vexlo.private.fuzzreplay.classc"};

// Each service is stored under one string that serves as both its identifier and its push topic,
// so the three lookups can share one map. The list queries return nothing, so code that walks the
// services instead of looking one up finds none.
class Catalogue final : public ::HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  Catalogue() {
    add(kTopics[0], {{std::string(HVXServicePropertyDataProtectionClass), Value("d")}});
    add(kTopics[1], {{std::string(HVXServicePropertyClassAProtectedTraffic), Value(true)}});
    add(kTopics[2], {});
  }
  ServicePointer serviceWithIdentifier(std::optional<std::string_view> id) const override { return find(id); }
  ServicePointer serviceWithName(std::optional<std::string_view> name) const override { return find(name); }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view> topic) const override { return find(topic); }
  std::vector<ServicePointer> allServices() const override { return {}; }
  std::vector<std::string> allServicesStrings() const override { return {}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return {}; }

 private:
  void add(const std::string& topic, ValueDictionary properties) {
    properties.set(std::string(HVXServicePropertyIdentifier), Value(topic));
    properties.set(std::string(HVXServicePropertyPushTopic), Value(topic));
    services_[topic] = hvx::core::HVXDService::initWithServiceDictionary(properties);
  }
  // No topic and an unknown topic both give a null pointer.
  ServicePointer find(std::optional<std::string_view> topic) const {
    if (!topic) return nullptr;
    auto found = services_.find(std::string(*topic));
    return found == services_.end() ? nullptr : found->second;
  }
  std::map<std::string, ServicePointer> services_;
};

// The fuzz loop sets expected before it replays each local record, and a dispatch is checked
// against that value. A dispatch that came only after the loop had moved on would meet the next
// record's GUID and abort.
class CheckingDispatch final : public hvx::store::IncomingLocalMessageDispatch {
 public:
  void _processIncomingLocalMessageTopicCommandDeviceIDBtUUIDContextStoredGUIDPriorityConnectionType(
      const std::optional<Value>&, const std::string&, int64_t, const std::optional<std::string>&,
      const std::optional<std::string>&, const std::optional<ValueDictionary>& context,
      const std::optional<std::string>& storedGUID, std::optional<int64_t> priority, int64_t) override {
    if (!storedGUID || *storedGUID != expected || priority || !context) std::abort();
    // The GUID arrives twice, as an argument and inside the context, and both have to name the
    // same record.
    if (Value(*context).get<std::string>(HVXMessageContextStorageGuidKey) != expected) std::abort();
    ++dispatched;
  }
  std::optional<hvx::Data> _decryptAOverCMessageTopicFromDeviceID(const hvx::Data& payload, const std::string&,
                                                                  const std::string&) override {
    // The empty check comes first because payload[0] needs a byte to read. A0 01 02 opens to 01
    // 02, and a lone A0 opens to empty data, which is still a success and differs from nullopt.
    if (payload.empty() || payload[0] != 0xA0) return std::nullopt;
    return hvx::Data(payload.begin() + 1, payload.end());
  }
  std::string expected;
  int dispatched = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A function-local static, so the process is prepared on the first input and not again for later
  // ones.
  static const bool quiet = [] {
    hvx::fuzz::prepareProcess();
    return true;
  }();
  (void)quiet;
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data, size));
  // Points into decoded, which therefore has to outlive the loop below.
  const Value::Array* items = decoded.value ? decoded.value->arrayValue() : nullptr;
  if (!items) return 0;

  platform::TestEngine engine;
  auto dispatch = std::make_shared<CheckingDispatch>();
  auto pairing = std::make_shared<hvx::test::FakePairingManager>();
  pairing->setPairedDevices({"FUZZ-DEVICE"}, std::string("FUZZ-DEVICE"));
  // Instances are process-wide, so they go in only after the early return above and are taken out
  // at the end; each input gets new ones.
  hvx::Instances::installForTesting<hvx::store::IncomingLocalMessageDispatch>(dispatch);
  hvx::Instances::installForTesting<::HVXDServiceController>(std::make_shared<Catalogue>());
  hvx::Instances::installForTesting<::HVXPairingManager>(pairing);
  hvx::Instances::installForTesting<::HVXEncryptionHelpers>(std::make_shared<replay_test::KeyHelpers>());

  // Filled in step: replayed[k] and keys[k] describe the same push record, in the order the replay
  // handed it on.
  std::vector<std::string> replayed;
  std::vector<std::optional<double>> keys;
  hvx::store::StoredIncomingReplay replay([&](const ValueDictionary& message, const std::string&,
                                              const std::optional<std::string>&, const std::string& guid) {
    replayed.push_back(guid);
    keys.push_back(hvx::store::storedRemoteMessageOrderValue(message));
  });

  hvx::store::StoredIncomingReplay::Records remote;
  // Entries that aren't dictionaries are skipped but still use up their index, so GUIDs stay
  // unique and may have gaps: dictionary, number, dictionary gives guid-0 and guid-2, and two
  // records.
  for (size_t i = 0; i < items->size(); ++i) {
    const ValueDictionary* dictionary = (*items)[i].dictionaryValue();
    if (!dictionary) continue;
    const std::string guid = "guid-" + std::to_string(i);
    const std::string topic = kTopics[i % 3];
    dispatch->expected = guid;
    replay._processStoredIncomingLocalMessage(HVXDIncomingMessage(*dictionary, "", topic, guid, true));
    remote.push_back(HVXDIncomingMessage::initWithMessageFromIDTopicGuidIsLocal(*dictionary, "", topic, guid, false));
  }
  // Taken before the move, after which remote's size can't be relied on.
  const size_t records = remote.size();
  replay._processStoredIncomingRemoteMessages(std::move(remote), std::nullopt);

  // The count catches a lost or extra record, the set a repeated one: guid-0, guid-0, guid-2 from
  // three records has the right count but only two distinct GUIDs. This runs before the engine
  // does, so the replay must hand everything on within its call.
  if (replayed.size() != records || std::set<std::string>(replayed.begin(), replayed.end()).size() != records) {
    std::abort();
  }
  // Compares neighbours, so none or one passes. Equal keys are allowed: 1, 2, 2, none passes,
  // while 2, none, 3 aborts at the last pair.
  for (size_t i = 1; i < keys.size(); ++i) {
    if (!keys[i - 1] && keys[i]) std::abort();                          // a numbered one after one without
    if (keys[i - 1] && keys[i] && *keys[i - 1] > *keys[i]) std::abort();  // out of order
  }
  // Runs ready work while the instances are still installed, so that a task looking one up finds
  // this input's.
  engine.runReady();
  hvx::Instances::resetForTesting();
  return 0;
}
