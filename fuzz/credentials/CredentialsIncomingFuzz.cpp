// Feeds what the paired device's agent sends to the credentials service interface, with the
// service faked: nine requests of this agent are pending, a handler for every request answers it
// with what it was sent, and a handler for every response reads it.
//
// The first byte picks the form, the rest is the message. Bit 0: the message is sent gzipped.
// Bit 1: the message is a binary property-list dictionary that the harness reads first, putting
// the pending requests' unique IDs in place of "PENDING-1".."PENDING-9" under "uniqueID", so that
// responses reach their requests; otherwise the bytes go as they are. Bit 2: the sender is a
// device that is not the paired one. Bit 3: the service has no account (answers are held). Bit 4:
// no request is pending (the nine requests, each encoded, compressed and sent, cost most of an
// input that only brings a request).
//
// Whatever arrives: no completion runs twice, no more messages are held than the cap, nothing is
// sent to a device that is not the paired one, and once the clock has passed every time-out and
// the interface goes, every request has been answered exactly once.
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "HVXCredentialsAgent/HVXCredentialsDaemonHVXInterface.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/gzip/Gzip.h"
#include "platform/messaging/QJCoding.h"
#include "platform/runtime/Random.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXCredentialsAgent/support/FakeCredentialsServicePort.h"

namespace {

using hvx::test::FakeCredentialsServicePort;

constexpr const char* kCredFuzzPhone = "PHONE-1";

// Puts the pending unique IDs in place of their placeholders; the bytes unchanged otherwise.
hvx::Data credFuzzSubstituted(std::span<const uint8_t> bytes, const std::vector<std::string>& pending) {
  std::optional<hvx::ValueDictionary> message = QJDecodeDictionary(bytes);
  if (!message) return hvx::Data(bytes.begin(), bytes.end());
  const hvx::Value* id = message->find(HVXRemoteCredentialKeyUniqueID);
  const std::string* text = id ? id->stringValue() : nullptr;
  for (size_t i = 0; text && i < pending.size(); ++i) {
    if (*text == "PENDING-" + std::to_string(i + 1)) {
      message->set(std::string(HVXRemoteCredentialKeyUniqueID), hvx::Value(pending[i]));
      break;
    }
  }
  std::optional<hvx::Data> encoded = QJEncodeDictionary(*message);
  return encoded ? *encoded : hvx::Data(bytes.begin(), bytes.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t form = data[0];
  const std::span<const uint8_t> rest(data + 1, size - 1);
  platform::TestEngine engine;
  platform::Random::seed(7);
  hvx::fuzz::quietenLog(hvx::LogLevel::Always);

  auto port = std::make_shared<FakeCredentialsServicePort>();
  port->setDevices({FakeCredentialsServicePort::device(kCredFuzzPhone, true, true)});
  std::shared_ptr<HVXCredentialsDaemonHVXInterface> interface = HVXCredentialsDaemonHVXInterface::create(port);
  for (uint32_t command = 1; command <= 17; command += 2) {
    interface->setRequestHandler(command, [&interface](const hvx::ValueDictionary& request,
                                                       const HVXCredentialRequestOrigin& origin) {
      if (origin.deviceUniqueID != kCredFuzzPhone) std::abort();
      interface->sendResponse(origin, request);
    });
    interface->setResponseHandler(command + 1, [](const hvx::ValueDictionary& response) {
      if (!response.find(HVXRemoteCredentialKeyUniqueID)) std::abort();
    });
  }
  auto calls = std::make_shared<std::vector<int>>();
  std::vector<std::string> pending;
  for (uint32_t command = 1; command <= 17 && (form & 16) == 0; command += 2) {
    const size_t index = calls->size();
    calls->push_back(0);
    pending.push_back(interface->sendRequest(
        command, {}, [calls, index](uint32_t, std::optional<hvx::ValueDictionary> response, bool success) {
          if (++(*calls)[index] > 1 || success != response.has_value()) std::abort();
        }));
  }
  port->accounts = (form & 8) == 0;

  hvx::Data message = (form & 2) ? credFuzzSubstituted(rest, pending) : hvx::Data(rest.begin(), rest.end());
  if (form & 1) {
    std::optional<hvx::Data> compressed = hvx::gzip::compress(message);
    if (compressed) message = std::move(*compressed);
  }
  interface->incomingDataFromID(message, (form & 4) ? std::string("device:PHONE-9")
                                                    : std::string("device:") + kCredFuzzPhone);
  engine.runReady();
  if (interface->heldCount() > HVXCredentialsDaemonHVXInterface::kMaxHeldMessages) std::abort();
  for (const FakeCredentialsServicePort::Send& send : port->sends) {
    if (send.destination != std::string("device:") + kCredFuzzPhone && send.destination != HVXDefaultPairedDevice) {
      std::abort();
    }
  }
  // Past every request's time-out: each still pending ends then, once.
  engine.advance(HVXMaxMessageTimeout + HVXCredentialsDaemonHVXInterface::kResponseTimeoutMargin + 1);
  interface.reset();
  for (int count : *calls) {
    if (count != 1) std::abort();
  }
  return 0;
}
