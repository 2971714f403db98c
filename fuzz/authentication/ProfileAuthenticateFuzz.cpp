// Feeds profile authenticate answers through a recording delivery into the account
// authentication center. The first byte picks the result code (its low 3 bits: 0, 5000, 5012,
// 5029, 5046, 5047, 5048, or the next two bytes as a code), whether the delivery failed (bit 3),
// the service (bit 4: Pellux) and the alert's answer (bit 5: OK); the rest is read as a binary
// property list and, when it holds a dictionary, is the server's response. Whatever comes, the
// record hears exactly one event and leaves the authentication queue.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/entry/AuthenticationNeighboursAdapter.h"
#include "fuzz/support/PrepareProcess.h"
#include "tests/support/delivery/RecordingMessageDelivery.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/instances/Instances.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/runtime/TestEngine.h"
#include "platform/usernotifications/QLUserNotificationCenter.h"
#include "tests/HVXAgent/authentication/CenterFakes.h"

namespace {

using Center = hvx::authentication::HVXVexloIDRegistrationCenter;
using namespace authentication_test;

constexpr int64_t kCodes[] = {0, 5000, 5012, 5029, 5046, 5047, 5048};

void setUpOnce() {
  static const bool done = [] {
    hvx::fuzz::prepareProcess();
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUpOnce();
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  const int64_t code = (mode & 7) == 7 ? static_cast<int64_t>(data[1]) << 8 | data[2] : kCodes[mode & 7];
  hvx::ValueDictionary response;
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data + 3, size - 3));
  if (decoded && decoded.value->dictionaryValue()) response = *decoded.value->dictionaryValue();

  platform::TestEngine engine;
  hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(std::make_shared<MemoryTokens>());
  auto alerts = std::make_shared<QLUserNotificationCenter>((mode & 0x20) ? QLUserNotificationResponse::defaultButton
                                                                          : QLUserNotificationResponse::alternateButton);
  hvx::Instances::installForTesting<QLUserNotificationCenter>(alerts);
  auto passwords = std::make_shared<ScriptedPasswordManager>();
  auto delivery = std::make_shared<hvx::delivery::RecordingMessageDelivery>();
  auto listener = std::make_shared<RecordingListener>();
  {
    std::shared_ptr<Center> center =
        Center::create({.passwords = passwords,
                        .neighbours = std::make_shared<hvx::entry::AuthenticationNeighboursAdapter>(),
                        .messageDelivery = delivery,
                        .emailWatcher = nullptr});
    center->addListener(listener);
    std::shared_ptr<HVXVexloRegistration> record = HVXVexloRegistration::init();
    record->setRegistrationType(1);
    record->setServiceType((mode & 0x10) ? "Pellux" : "Qalmo");
    record->setEmail("someone@example.com");
    record->setProfileID("D:1");
    record->setPushToken(hvx::Data{1, 2, 3, 4});
    center->authenticateRegistration(record);
    passwords->answerTokenFetch({});
    passwords->answerPasswordFetch({.username = "someone@example.com", .password = hvx::SensitiveString("pw")});
    if (delivery->sentMessages().size() != 1) std::abort();
    const std::shared_ptr<HVXBaseMessage> request = delivery->sentMessages()[0];
    if (mode & 0x08) {
      delivery->failMessage(request, hvx::urlLoadingError(HVXURLLoadingErrorTimedOut, "fuzz"), code);
    } else {
      delivery->respondToMessage(request, response, code);
    }
    engine.runReady();
    if (listener->events.size() != 1 || center->_registrationIsAuthenticating(record)) std::abort();
    if ((listener->events[0] == "succeeded") != (code == 0)) std::abort();
  }
  hvx::Instances::resetForTesting();
  return 0;
}
