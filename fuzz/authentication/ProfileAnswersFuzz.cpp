// Feeds answers of the account's profile requests through a recording delivery into the
// account authentication center. The first byte picks the request (its low 3 bits: default
// region, region validation, vetting, link, unlink), whether the delivery failed (bit 3) and
// whether the record is disabled (bit 4); the next two bytes are the result code; the rest is
// read as a binary property list and, when it holds a dictionary, is the server's response.
// Whatever comes, a request's answer gives at most two events (the default region's success
// and its query event), one for the others, and none for a disabled record.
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
#include "tests/HVXAgent/authentication/CenterFakes.h"

namespace {

using Center = hvx::authentication::HVXVexloIDRegistrationCenter;
using namespace authentication_test;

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
  const int64_t code = static_cast<int64_t>(data[1]) << 8 | data[2];
  hvx::ValueDictionary response;
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data + 3, size - 3));
  if (decoded && decoded.value->dictionaryValue()) response = *decoded.value->dictionaryValue();

  platform::TestEngine engine;
  auto tokens = std::make_shared<MemoryTokens>();
  tokens->tokens[{"Qalmo", "someone@example.com"}] = {"D:1", "0a0b0c0d"};
  hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(tokens);
  auto passwords = std::make_shared<ScriptedPasswordManager>();
  auto delivery = std::make_shared<hvx::delivery::RecordingMessageDelivery>();
  auto listener = std::make_shared<RecordingListener>();
  auto watcher = std::make_shared<RecordingEmailWatcher>();
  {
    std::shared_ptr<Center> center =
        Center::create({.passwords = passwords,
                        .neighbours = std::make_shared<hvx::entry::AuthenticationNeighboursAdapter>(),
                        .messageDelivery = delivery,
                        .emailWatcher = watcher});
    center->addListener(listener);
    std::shared_ptr<HVXVexloRegistration> record = HVXVexloRegistration::init();
    record->setRegistrationType(1);
    record->setServiceType("Qalmo");
    record->setEmail("someone@example.com");
    record->setProfileID("D:1");
    record->setPushToken(hvx::Data{1, 2, 3, 4});
    record->setIsDisabled(mode & 0x10);
    const int kind = (mode & 7) % 5;
    switch (kind) {
      case 0: center->queryInitialInvitationContextForRegistration(record); break;
      case 1: center->validateRegionPhoneNumberForRegistration("R:US", "+15555550100", record); break;
      case 2: center->validateEmailForRegistration("new@example.org", record); break;
      case 3: center->linkHandleVettingTokenForRegistration("new@example.org", hvx::SensitiveString("c0ffee"), record); break;
      default: center->unlinkHandleForRegistration("new@example.org", record); break;
    }
    if (delivery->sentMessages().size() != 1) std::abort();
    const std::shared_ptr<HVXBaseMessage> request = delivery->sentMessages()[0];
    if (mode & 0x08) {
      delivery->failMessage(request, hvx::urlLoadingError(HVXURLLoadingErrorTimedOut, "fuzz"), code);
    } else {
      delivery->respondToMessage(request, response, code);
    }
    engine.runReady();
    const size_t limit = (mode & 0x10) ? 0 : (kind == 0 ? 2 : 1);
    if (listener->events.size() > limit) std::abort();
  }
  hvx::Instances::resetForTesting();
  return 0;
}
