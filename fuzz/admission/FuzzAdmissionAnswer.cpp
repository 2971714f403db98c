// Feeds an answer of the usage-budget service to the admission interface. The first byte is the
// answer's result (as a signed number), the second picks the priority (100, 200 or 300), the rest
// is the binary property list of the answer's information dictionary. The completion runs
// exactly once, with the result the rules give, and only a grant with a numeric validity leaves
// a cache entry.
#include <cstdlib>
#include <memory>

#include "HVXAgent/delivery/admission/HVXCadenzInterface.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "platform/weaklink/WeakLinkRegistry.h"
#include "tests/support/ScriptedCadenz.h"

namespace {

// Made for each input and gone with it (the service records every question), so that what an
// input leaves behind shows as a leak.
struct Harness {
  platform::TestEngine engine;
  std::shared_ptr<hvx::test::ScriptedCadenz> cadenz = std::make_shared<hvx::test::ScriptedCadenz>();
  std::shared_ptr<hvx::delivery::HVXCadenzInterface> admission;

  Harness() {
    cadenz->registerInProcess();
    cadenz->setAnswersInline(true);
    // No tunnel controller or swaplet helper is installed: nothing is metered, no switch runs.
    admission = hvx::delivery::HVXCadenzInterface::create();
    engine.runReady();
  }
  ~Harness() {
    admission.reset();
    engine.runReady();
    hvx::WeakLinkRegistry::shared()->unregisterClass(CZSessionClass::kLibraryName, CZSessionClass::kClassName);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
};

bool isNumber(const hvx::Value* value) {
  return value && (value->doubleValue() || value->int64Value() || value->uint64Value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t result = static_cast<int8_t>(data[0]);
  const int64_t priority = 100 * (1 + data[1] % 3);
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data + 2, size - 2));
  if (!decoded || !decoded.value->dictionaryValue()) return 0;
  const hvx::ValueDictionary information = *decoded.value->dictionaryValue();

  Harness scene;
  scene.cadenz->setDefaultAnswer({result, std::nullopt, information});
  int calls = 0;
  bool canSend = false;
  scene.admission->checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
      {"com.vexlo.fuzz"}, priority, "fuzz", platform::Queue::main(), [&](bool answer) {
        ++calls;
        canSend = answer;
      });
  scene.engine.runReady();
  if (calls != 1) std::abort();
  if (canSend != (result == 1 || priority == 300)) std::abort();
  const bool cacheable = result == 1 && isNumber(information.find(CZAttributeAdmissionValidity));
  if (scene.admission->admissionCache().exists() != cacheable) std::abort();
  return 0;
}
