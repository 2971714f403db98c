#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/nexus/NexusUUID.h"
#include "platform/base/UniqueFunction.h"
#include "platform/runtime/Queue.h"

namespace platform {

class VirtualInterfaceChannel;

// What carries an interface's packets: a Linux TUN device, whose other side is the kernel's IP
// stack (sockets of the process's network namespace), or a user-space packet pipe, whose other
// side is a descriptor the process hands to whatever plays that stack (docs/formats.md,
// "Virtual interfaces").
enum class VirtualInterfaceKind { tun, packetPipe };

const char* virtualInterfaceKindName(VirtualInterfaceKind kind);  // "tun", "packet pipe"

struct VirtualInterfaceAddress {
  in6_addr address{};
  uint8_t prefixLength = 64;
};

// One virtual network interface: IPv6 packets in both directions, one whole packet per read
// and per write. Every packet the other side sends is read automatically, once reading has
// started, and handed to the read handler on the queue given to startReading; packets written
// here reach the other side.
//
// Configuration calls (setMTU, addAddress, setUp) and writePacket may be called from any thread.
// startReading, setReading, invalidate and the destructor run on the read handler's queue (so
// that no handler runs once they return); before reading has started, on any thread.
class VirtualInterface {
 public:
  // The packet is lent for the call: copy what is kept.
  using PacketHandler = hvx::UniqueFunction<void(std::span<const uint8_t> packet)>;

  virtual ~VirtualInterface() = default;

  virtual VirtualInterfaceKind kind() const = 0;
  // The interface's name: the one asked for at creation, or the one given when none was asked.
  virtual const std::string& name() const = 0;
  // The kernel's interface index (a scope id for its link-local addresses); 0 for a packet pipe,
  // which is no kernel interface.
  virtual uint32_t index() const = 0;

  // The MTU: set 68..65535 (the TUN device's range) → 0, else an errno (EINVAL out of range,
  // EPERM without the right, ENODEV once invalidated). mtu() reads it back (from the kernel for
  // a TUN device); 0 once invalidated.
  virtual int setMTU(uint32_t mtu) = 0;
  virtual uint32_t mtu() const = 0;

  // Adds an IPv6 address with its prefix length (at most 128) → 0, else an errno (EINVAL for a
  // bad prefix length, EEXIST for an address already there, ENODEV once invalidated).
  // addresses() lists them in the order added (for a TUN device, those added here).
  virtual int addAddress(const VirtualInterfaceAddress& address) = 0;
  virtual std::vector<VirtualInterfaceAddress> addresses() const = 0;

  // Brings the interface up or down → 0, else an errno. Up, it returns once packets for its
  // addresses are delivered (a TUN device: ETIMEDOUT when the kernel has not finished them within
  // about 2 s; addAddress on an interface that is up waits the same way). isUp() reads it back
  // (from the kernel for a TUN device).
  virtual int setUp(bool up) = 0;
  virtual bool isUp() const = 0;

  // Reads every packet from the other side into `handler` on `queue`, at most 64 packets a
  // turn of the queue, from now until invalidate. False with a reason in `error` when reading
  // has already started, `queue` names no queue or the descriptor cannot be watched.
  virtual bool startReading(Queue queue, PacketHandler handler, std::string* error = nullptr) = 0;
  // Pauses (false) or resumes (true) reading; packets wait on the other side meanwhile.
  virtual void setReading(bool on) = 0;

  // Sends one packet to the other side → 0, else an errno: EAGAIN when the other side takes
  // no more for now, EMSGSIZE when the packet is longer than kMaxPacketBytes, ENODEV once
  // invalidated; a TUN device refuses a packet that is no IP packet (EINVAL).
  virtual int writePacket(std::span<const uint8_t> packet) = 0;

  // Stops reading and closes the interface: a TUN device disappears, the pipe's other side sees
  // its end. Every call afterwards answers ENODEV. Idempotent.
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;

  // A packet pipe's other end, once (invalid afterwards and for a TUN device, whose other side
  // is the kernel): one IPv6 packet per message of a SOCK_SEQPACKET Unix socket. The taker owns
  // it; reading and writing on it plays the IP stack. Any thread.
  virtual hvx::UniqueFd takeOtherSide() = 0;

  // ---- the tunnel's operations (a TUN device and a packet pipe; the base answers ENOTSUP) ----
  // Not thread-safe against each other: the tunnel calls them on its transport thread.

  // One IPv6 packet's payload as the read handlers see it: lent for the call.
  struct IPPayload {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    sockaddr_in6 source{};       // scope id: the interface's index
    sockaddr_in6 destination{};
    uint8_t upperProtocol = 0;  // the header's next-header field
  };
  using IPPayloadHandler = hvx::UniqueFunction<void(const IPPayload& payload)>;
  using MultipleIPPayloadHandler = hvx::UniqueFunction<void(std::span<const IPPayload> payloads)>;

  // A duplicate of the interface's descriptor (the caller's; watch it for readability) → the
  // descriptor, or -1 with errno set.
  virtual int duplicateSocket();
  // The handlers the read calls below hand packets to (installing one drops the other).
  virtual void setIPPayloadHandler(IPPayloadHandler handler);
  virtual void setMultipleIPPayloadHandler(MultipleIPPayloadHandler handler);
  // The batch limit of readMultipleIPPayloads when it is given no limit of its own.
  virtual void setMaxPendingPackets(uint32_t limit) { maxPendingPackets_ = limit; }
  uint32_t maxPendingPackets() const { return maxPendingPackets_; }
  // Reads what is waiting without blocking, at most 64 packets, each into the single-packet
  // handler → packets handed on (packets that are no IPv6 packet are dropped), or -1 with errno.
  virtual int readIPPayloads();
  // Reads one batch of at most `limit` packets (0: maxPendingPackets(), else 64; never above 64)
  // into the multiple handler, once → packets handed on, or -1 with errno.
  virtual int readMultipleIPPayloads(uint32_t limit);
  // Writes `payload` as one IPv6 packet whose header this builds (hop limit 255) → 0 or an errno.
  virtual int writeIPPayload(const sockaddr_in6& source, const sockaddr_in6& destination, uint8_t upperProtocol,
                             std::span<const uint8_t> payload);
  // Ranking, the ad-hoc service and availability have no Linux counterpart: logged, 0.
  virtual int setNeverRanked();
  virtual int updateAdHocService();
  virtual int setAvailability(int availability);

  // The channel: enabled on the descriptor, then its UUID read, then made by that UUID (one
  // channel at a time). 0 / the channel, else an errno (ENOTSUP without a descriptor, EINVAL for
  // a UUID that is not the interface's or a channel not enabled).
  virtual int setChannelEnabled(bool enabled);
  virtual int copyChannelUUID(NexusUUID* uuid);
  virtual std::shared_ptr<VirtualInterfaceChannel> createChannel(const NexusUUID& uuid, int* error);
  // A fault given when the interface is made fails the UUID read or the creation (EIO): tests
  // ask for one; the daemon's interfaces have none.
  enum class ChannelFault { none, uuidRead, creation };

  // The longest packet read or written: an IPv6 header and the largest payload.
  static constexpr size_t kMaxPacketBytes = 40 + 65535;
  // The kernel's limit on an interface name.
  static constexpr size_t kMaxNameBytes = 15;
  static constexpr uint32_t kMaxReadBatch = 64;

 protected:
  explicit VirtualInterface(ChannelFault channelFault = ChannelFault::none) : channelFault_(channelFault) {}
  ChannelFault channelFault() const { return channelFault_; }

 private:
  uint32_t maxPendingPackets_ = 0;
  const ChannelFault channelFault_;
};

}  // namespace platform
