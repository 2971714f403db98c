// Feeds arbitrary bytes, as hvx-radiod could send them, through the daemon's reader of the
// simulator's messages into this device's radio client with all three services open, on the
// test engine. The first byte picks the read size, so frames split across reads are covered.
// Whatever arrives, the client must neither crash nor leak, and the datagram it had in flight
// completes exactly once.
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/radio/client/RadioDeviceClient.h"
#include "platform/radio/client/SocketRadioTransport.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"

namespace {

const std::string kFuzzDevice = "0A0A0A0A-0000-4000-8000-00000000000A";
const std::string kFuzzPeer = "0B0B0B0B-0000-4000-8000-00000000000B";

// The radio's side is the fuzz input: start() keeps the client's handlers for it.
class FuzzRadioTransport : public platform::RadioTransport {
 public:
  bool start(platform::Queue, Handlers given, std::string*) override {
    handlers = std::move(given);
    return true;
  }
  void send(const platform::radio::RadioMessage&) override {}
  void close() override { closed = true; }

  Handlers handlers;
  bool closed = false;
};

class CountingVelith : public RZVelithDelegate {
 public:
  void velithDidSendDataToPeerError(RZVelith&, const hvx::Data& data, const platform::RadioUUID&,
                                    const std::optional<HVXError>&) override {
    if (data == hvx::Data{'f', 'z'}) ++completions;
  }
  int completions = 0;
};

class KeepingPipes : public platform::BluetoothPipeServiceDelegate {
 public:
  void pipeManagerDidUpdateState(platform::BluetoothPipeService&) override {}
  void pipeManagerDidRegisterEndpointError(platform::BluetoothPipeService&, const std::string&,
                                           const std::optional<HVXError>&) override {}
  void pipeManagerDidUnregisterEndpoint(platform::BluetoothPipeService&, const std::string&) override {}
  void pipeManagerDidConnectPipe(platform::BluetoothPipeService&,
                                 const std::shared_ptr<platform::BluetoothPipe>& pipe) override {
    pipe->peer()->addHostStateObserver([](int64_t) {});
  }
  void pipeManagerDidDisconnectPipeError(platform::BluetoothPipeService&, const std::shared_ptr<platform::BluetoothPipe>&,
                                         const std::optional<HVXError>&) override {}
};

class QuietCentral : public platform::BluetoothCentralServiceDelegate {
 public:
  void centralManagerDidUpdateState(platform::BluetoothCentralService&) override {}
  void centralManagerDidConnectPeripheral(platform::BluetoothCentralService&,
                                          const std::shared_ptr<platform::BluetoothPeripheral>&) override {}
  void centralManagerDidFailToConnectPeripheralError(platform::BluetoothCentralService&,
                                                     const std::shared_ptr<platform::BluetoothPeripheral>&,
                                                     const std::optional<HVXError>&) override {}
  void centralManagerDidDisconnectPeripheralError(platform::BluetoothCentralService&,
                                                  const std::shared_ptr<platform::BluetoothPeripheral>&,
                                                  const std::optional<HVXError>&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + static_cast<size_t>(data[0]) * 16;
  ++data;
  --size;

  platform::TestEngine engine;
  auto transport = std::make_shared<FuzzRadioTransport>();
  auto client = platform::RadioDeviceClient::create(kFuzzDevice, transport);
  auto velithDelegate = std::make_shared<CountingVelith>();
  auto centralDelegate = std::make_shared<QuietCentral>();
  auto pipeDelegate = std::make_shared<KeepingPipes>();
  auto velith = client->makeVelith(velithDelegate, platform::Queue::main());
  auto central = client->makeCentralService(centralDelegate, platform::Queue::main());
  auto pipes = client->makePipeService(pipeDelegate, platform::Queue::main());
  engine.runReady();
  if (!transport->handlers.onMessage) std::abort();
  velith->sendDataToPeer({'f', 'z'}, platform::RadioUUID::fromString(kFuzzPeer));
  engine.runReady();

  platform::radio::RadioMessageReader reader(true);
  bool malformed = false;
  for (size_t at = 0; at < size && !malformed; at += chunk) {
    const size_t take = std::min(chunk, size - at);
    std::string error;
    malformed = !platform::SocketRadioTransport::deliverBytes(reader, std::span<const uint8_t>(data + at, take), {},
                                                              transport->handlers, &error);
    engine.runReady();
  }
  // The radio goes away as the transport would report it: what was in flight completes now.
  if (transport->handlers.onEnded) transport->handlers.onEnded("fuzz input ended");
  engine.runReady();
  if (velithDelegate->completions != 1) std::abort();
  return 0;
}
