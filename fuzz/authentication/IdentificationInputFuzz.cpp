// The phone-number identification center's outside input. The first byte's low bit picks the
// decoder: 0 reads the rest as the registration-control item (the user's opt-out archive), which
// must decode to an integer or to nothing and, when it decodes, encode back to the same value;
// 1 reads the rest as a binary property list and, when it holds a dictionary, the telephony
// simulator posts it to a center waiting for the reply, as the "finished" report (bit 1 set) or
// as the reply. Whatever comes, the pending record hears at most one event.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>

#include "HVXAgent/authentication/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/foundation/HVXRegistrationControl.h"
#include "platform/instances/Instances.h"
#include "platform/paths/RootDirectory.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/TestEngine.h"
#include "platform/telephony/TelephonyNames.h"
#include "platform/telephony/TelephonySimulator.h"

namespace {

using Center = hvx::authentication::HVXVexloSMSRegistrationCenter;

// Signs at once with a fixed signature.
class FixedCarrier final : public platform::CarrierSigner {
 public:
  void sign(const std::string&, const hvx::Data&, Completion completion) override {
    ql_dispatch_after([completion = std::move(completion)]() mutable { completion({hvx::Data{1, 2, 3}, {}}); }, 0);
  }
};

// Counts the events of the center.
class CountingListener final : public HVXVexloSMSRegistrationCenterListener {
 public:
  void centerSucceededIdentificationPhoneNumberToken(HVXVexloSMSRegistrationCenter&, const Registration&,
                                                     const std::string&, const hvx::SensitiveString&) override {
    ++events;
  }
  void centerFailedIdentificationError(HVXVexloSMSRegistrationCenter&, const Registration&, int64_t) override {
    ++events;
  }
  int events = 0;
};

// One root for the whole run (removed at exit), with a device that identifies by SMS.
void setUpOnce() {
  static const bool done = [] {
    if (!hvx::fuzz::prepareProcess("hvx-identification-fuzz")) std::abort();
    const std::filesystem::path path = platform::RootDirectory::current();
    std::filesystem::create_directories(path / "conf");
    std::ofstream(path / "conf" / "device.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>supportsSMSIdentification</key><true/><key>SIMInserted</key><true/></dict></plist>\n";
    return true;
  }();
  (void)done;
}

void checkArchive(std::span<const uint8_t> bytes) {
  std::optional<int64_t> state = hvx::decodeRegistrationControlArchive(bytes);
  if (state && hvx::decodeRegistrationControlArchive(hvx::encodeRegistrationControlArchive(*state)) != state) std::abort();
}

void postReport(const hvx::ValueDictionary& report, bool finished) {
  platform::TestEngine engine;
  platform::TelephonySimulator::Options options;
  options.configuration.phoneNumber = "+15550109999";
  options.configuration.answer = platform::TelephonyAnswer::replyWithheld;
  options.carrier = std::make_shared<FixedCarrier>();
  options.postReady = [](const std::string&) {};
  auto simulator = platform::TelephonySimulator::create(std::move(options));
  auto push = std::make_shared<HVXPushHandler>("com.vexlo.halvixd.vps");
  push->setPushToken(hvx::Data{9, 9, 9, 9});
  auto listener = std::make_shared<CountingListener>();
  {
    auto center = Center::create({.telephony = simulator, .pushHandler = push});
    center->addListener(listener);
    auto record = HVXVexloRegistration::init();
    record->setRegistrationType(kHVXRegistrationTypePhoneNumber);
    record->setServiceType("Qalmo");
    center->sendRegistration(record);
    engine.runReady();
    const int before = listener->events;
    simulator->postReport(std::string(finished ? platform::kTelephonyRegistrationRequestFinishedNotification
                                               : platform::kTelephonyRegistrationResponseNotification),
                          report);
    engine.advance(3);
    if (listener->events - before > 1) std::abort();
    center->resetSMSCounter();
  }
  hvx::Instances::resetForTesting();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUpOnce();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if ((mode & 1) == 0) {
    checkArchive(rest);
    return 0;
  }
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(rest);
  if (!decoded || !decoded.value->dictionaryValue()) return 0;
  postReport(*decoded.value->dictionaryValue(), (mode & 2) != 0);
  return 0;
}
