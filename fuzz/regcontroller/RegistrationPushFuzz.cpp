// Feeds a binary property list to the registration push handler as a push dictionary. Every
// command's values must reach a listener of every operation; a push token given as bytes must
// arrive unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "HVXAgent/regcontroller/api/HVXRegistrationPushHandler.h"
#include "HVXAgent/regcontroller/pushes/RegistrationPushCommandTable.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/plist/BinaryPlistReader.h"

namespace {

// Decodes each input into a dictionary, passes it to one handler kept for the whole process, and
// judges the outcome through a listener made anew for that input. The listener's overrides count
// calls, and the device update also keeps its token argument. The entry point then compares the
// count with handlePush's result, and the kept token with the pushed one.
class EveryOperation final : public HVXRegistrationPushHandlerListener {
 public:
  int calls = 0;
  // Empty until a device update arrives, and still empty if that update carries no token.
  std::optional<hvx::Data> token;
  void handlerReregisterUserIDStyleService(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                           const std::optional<std::string>&, const std::optional<int64_t>&,
                                           const std::optional<std::string>&) override {
    ++calls;
  }
  void handlerReloadBag(const std::shared_ptr<HVXRegistrationPushHandler>&, const std::optional<std::string>&) override {
    ++calls;
  }
  void handlerProfileEmailConfirmedStatus(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                          const std::optional<std::string>&, const std::optional<std::string>&,
                                          const std::optional<int64_t>&) override {
    ++calls;
  }
  void handlerProfileHandlesUpdatedStatus(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                          const std::optional<std::string>&, const std::optional<int64_t>&) override {
    ++calls;
  }
  void handlerProfileDeviceUpdatedService(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                          const std::optional<std::string>&, const std::optional<hvx::Data>& pushToken,
                                          const std::optional<std::string>&) override {
    ++calls;
    token = pushToken;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The handling's log line of every push would drown the fuzzer; warnings stay.
  static const bool quiet = [] {
    hvx::fuzz::quietenLog(hvx::LogLevel::Warning);
    return true;
  }();
  (void)quiet;
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data, size));
  if (!decoded || !decoded.value->dictionaryValue()) return 0;
  // Refers into decoded, which must therefore outlive every use of push and of the values found in
  // it.
  const hvx::ValueDictionary& push = *decoded.value->dictionaryValue();
  static const bool table = [] {
    hvx::regcontroller::installRegistrationPushCommands();
    return true;
  }();
  (void)table;
  static std::shared_ptr<HVXRegistrationPushHandler> handler = HVXRegistrationPushHandler::create();
  auto listener = std::make_shared<EveryOperation>();
  // The handler outlives this input, so the listener is registered only around the one push and
  // its count starts at zero.
  handler->addListener(listener);
  const bool ran = handler->handlePush(push);
  handler->removeListener(listener.get());
  // True must mean exactly one call and false none. With false and two calls the first test
  // passes, since 2 is not 1, so the second is needed to catch it.
  if (ran != (listener->calls == 1) || listener->calls > 1) std::abort();
  const hvx::Value* command = push.find("c");
  const hvx::Value* token = push.find("p");
  // Bytes under "p" are compared only for command 34; an empty listener token also differs from
  // them and aborts.
  if (ran && command && command->int64Value() == 34 && token && token->dataValue() && listener->token != *token->dataValue()) {
    std::abort();
  }
  return 0;
}
