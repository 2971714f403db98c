/*
 * Lets suites run a global link against four recording sub-links and feed it packets. The function
 * from maker() hands the link the same fakes the test holds, so a test scripts their results
 * beforehand and reads their records afterwards. Calls into the link go through
 * globalLinkOnTransport, and globalLinkPacket builds the buffers.
 */
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/runtime/TransportThread.h"
#include "tests/HVXAgent/links/fakes/QuietLink.h"

// Fakes and helpers of the global link's own suites.
namespace hvx::globallink_test {

// A sub-link that records what it is given and answers a scripted result; it releases the
// buffer after sending or failing unless the caller owns it, as every link does.
class GlobalLinkFakeSubLink : public hvx::links::testing::QuietLink {
 public:
  explicit GlobalLinkFakeSubLink(std::string kind) : kind_(std::move(kind)) {}
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>&,
                                                           const std::optional<std::string>&) override {
    // The bytes are copied before the buffer can be released. The three records grow together, so
    // one index describes one packet in all of them.
    sent.emplace_back(packet->data, packet->data + packet->length);
    sentLocalFamily.push_back(packet->localAddress.ss_family);
    sentRemote.push_back(packet->remoteAddress);
    // Happens whatever the scripted result is, so a caller that doesn't own the buffer must not
    // touch it after a failed send either.
    if (!packet->callerOwned) HVXLinkPacketBufferRelease(packet);
    return result;
  }
  std::string linkTypeString() const override { return kind_; }
  uint64_t headerOverhead() const override { return 28; }
  std::weak_ptr<HVXLinkDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) override { delegate_ = std::move(delegate); }
  // Only sets the flag; later sends are still recorded and answered.
  void invalidate() override { invalidated = true; }

  // Set by the test to script a failure; it stays in force for later sends until changed.
  HVXLinkSendResult result = HVXLinkSendResultSuccess;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<int> sentLocalFamily;
  std::vector<sockaddr_storage> sentRemote;
  bool invalidated = false;

 private:
  std::string kind_;
  std::weak_ptr<HVXLinkDelegate> delegate_;
};

struct GlobalLinkFakeSubLinks {
  std::shared_ptr<GlobalLinkFakeSubLink> udp = std::make_shared<GlobalLinkFakeSubLink>("udp");
  std::shared_ptr<GlobalLinkFakeSubLink> udpv6 = std::make_shared<GlobalLinkFakeSubLink>("udpv6");
  std::shared_ptr<GlobalLinkFakeSubLink> tcp = std::make_shared<GlobalLinkFakeSubLink>("tcp");
  std::shared_ptr<GlobalLinkFakeSubLink> tcpSSL = std::make_shared<GlobalLinkFakeSubLink>("tcpSSL");
  // The packet length callback the link passed in, kept so that a test can call it directly. It is
  // empty until the maker has run.
  HVXGlobalLinkPacketLengthCallback framing;

  HVXGlobalLinkSubLinkMaker maker() {
    // Captures this object by address, so the struct must stay in place and outlive the returned
    // function. A second run hands out the same fakes and replaces the callback.
    return [this](const std::optional<std::string>&, const std::string&, HVXGlobalLinkPacketLengthCallback cut) {
      framing = std::move(cut);
      HVXGlobalLinkSubLinks links;
      links.udp = udp;
      links.udpv6 = udpv6;
      links.tcp = tcp;
      links.tcpSSL = tcpSSL;
      // Opens no socket and returns an empty optional instead of an address list.
      links.openSocket = [](HVXLink&, uint32_t, uint16_t, bool, bool, const std::array<uint8_t, 16>&) {
        return std::optional<HVXInterfaceAddressList>();
      };
      links.removeSocket = [](HVXLink&) {};
      // Answers false even after a fake's invalidated flag is set.
      links.isInvalidated = [](const HVXLink&) { return false; };
      return links;
    };
  }
};

// Runs `step` on the transport thread (inline on the test engine).
template <typename Step>
void globalLinkOnTransport(Step step) {
  // Capturing by reference works because the call returns only after the block is done. A
  // cancelled block skips the step, along with any expectations inside it.
  HVXTransportThreadAddSyncBlock([&step](bool cancelled) {
    if (!cancelled) step();
  });
}

// A buffer of `bytes` behind `headroom` bytes, from `local` to `remote`.
inline hvx::LinkPacketBufferPtr globalLinkPacket(const std::vector<uint8_t>& bytes, size_t headroom = 15,
                                                 const sockaddr_storage* local = nullptr,
                                                 const sockaddr_storage* remote = nullptr) {
  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(headroom));
  // The start offset has already placed data behind the headroom, so the bytes must fit in what
  // remains. An empty vector may have a null pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(packet->data, bytes.data(), bytes.size());
  packet->length = static_cast<int64_t>(bytes.size());
  // An address that isn't given stays as the buffer was created.
  if (local) packet->localAddress = *local;
  if (remote) packet->remoteAddress = *remote;
  return packet;
}

}  // namespace hvx::globallink_test
