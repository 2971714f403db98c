#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error/HVXError.h"
#include "platform/runtime/Queue.h"

namespace platform {

// Host states a pipe's peer reports.
inline constexpr int64_t kBluetoothHostStateUnknown = 0;
inline constexpr int64_t kBluetoothHostStateAsleep = 1;
inline constexpr int64_t kBluetoothHostStateAwake = 2;

// The other end of a pipe: its identifier and whether its host is awake, with change
// observation. Observers run on the pipe service's queue. Any thread.
class BluetoothPipePeer {
 public:
  using HostStateObserver = std::function<void(int64_t hostState)>;

  virtual ~BluetoothPipePeer() = default;
  // The peer's Bluetooth identifier (upper-case UUID text); none when the radio gave none.
  virtual std::optional<std::string> identifier() const = 0;
  virtual int64_t hostState() const = 0;
  // `observer` runs on each change, and once right away with the state when one is known;
  // a token (never 0) for removeHostStateObserver.
  virtual uint64_t addHostStateObserver(HostStateObserver observer) = 0;
  virtual void removeHostStateObserver(uint64_t token) = 0;
};

// One pipe between this device's endpoint and a peer's: a byte stream with no kernel channel.
// The pipe owns its stream descriptor (a non-blocking-capable stream socket) and closes it when
// destroyed or by closeStreams(); a user of the descriptor stops using it before either. Any thread.
class BluetoothPipe {
 public:
  virtual ~BluetoothPipe() = default;
  virtual const std::string& name() const = 0;
  virtual std::shared_ptr<BluetoothPipePeer> peer() const = 0;
  // This radio has no kernel channel: always false.
  virtual bool hasKernelChannel() const { return false; }
  // The stream's native socket descriptor (read and write), -1 once closed.
  virtual int outputStreamDescriptor() const = 0;
  virtual void closeStreams() = 0;
};

// How pipes of an endpoint are carried; this radio always gives a stream.
enum class BluetoothPipeTransport { kernelChannel, stream };

class BluetoothPipeService;

// The pipe service's events, on the queue the service was created with; none after invalidate().
class BluetoothPipeServiceDelegate {
 public:
  virtual ~BluetoothPipeServiceDelegate() = default;
  virtual void pipeManagerDidUpdateState(BluetoothPipeService& pipes) = 0;
  virtual void pipeManagerDidRegisterEndpointError(BluetoothPipeService& pipes, const std::string& endpoint,
                                                   const std::optional<HVXError>& error) = 0;
  virtual void pipeManagerDidUnregisterEndpoint(BluetoothPipeService& pipes, const std::string& endpoint) = 0;
  virtual void pipeManagerDidConnectPipe(BluetoothPipeService& pipes, const std::shared_ptr<BluetoothPipe>& pipe) = 0;
  virtual void pipeManagerDidDisconnectPipeError(BluetoothPipeService& pipes, const std::shared_ptr<BluetoothPipe>& pipe,
                                                 const std::optional<HVXError>& error) = 0;
};

// The Bluetooth pipe service: this device's pipe endpoints and the pipes peers open to them.
// When two connected devices have registered an endpoint of the same name, each side gets
// pipeManagerDidConnectPipe for it. Any thread; events on the creation queue.
class BluetoothPipeService {
 public:
  virtual ~BluetoothPipeService() = default;

  // A service of this device's radio (platform::RadioServices); its first state arrives as
  // pipeManagerDidUpdateState. Never null: without a radio it reports Unsupported. Any thread.
  static std::shared_ptr<BluetoothPipeService> create(std::weak_ptr<BluetoothPipeServiceDelegate> delegate, Queue queue);

  virtual int64_t state() const = 0;
  virtual void registerEndpointTypePriorityTransport(const std::string& endpoint, int64_t type, int64_t priority,
                                                     BluetoothPipeTransport transport) = 0;
  // The same without naming a transport (a stream).
  virtual void registerEndpointTypePriority(const std::string& endpoint, int64_t type, int64_t priority) = 0;
  virtual void unregisterEndpoint(const std::string& endpoint) = 0;
  virtual void setLinkRequirementsForPeerPacketsPerSecondInputBytesPerSecondOutputBytesPerSecond(
      const std::string& peer, uint32_t packetsPerSecond, uint32_t inputBytesPerSecond,
      uint32_t outputBytesPerSecond) = 0;
  // Detaches: no event after it returns on the creation queue; its endpoints and pipes end.
  virtual void invalidate() = 0;
};

}  // namespace platform
