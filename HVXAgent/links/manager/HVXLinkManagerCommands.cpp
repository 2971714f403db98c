// The commands two link managers exchange over the link between them, the UDP link's address
// handshake that moves the default paired device between Bluetooth and Wi-Fi, and the
// prefer-infrastructure-Wi-Fi mode's suspension of the Bluetooth classic link.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string>

#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/btclassic/HVXBTLink.h"
#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "HVXAgent/links/manager/UTLWiFiManager.h"
#include "HVXAgent/links/udp/HVXUDPLink.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::links {
namespace {

constexpr hvx::LogHandle kLinkManagerCommandsLog = OSLogHandleForTransportCategory("LinkManager");

// The string is built once on first use and handed out by reference, so the comparisons and calls
// below don't construct a new key each time.
const std::string& commandsDefaultKey() {
  static const std::string key(kHVXDefaultPairedDeviceID);
  return key;
}

// Writes two lowercase hex digits per byte, high nibble first, so the bytes 0x0a 0xff become
// "0aff". A length of zero gives an empty string.
std::string commandsBytesText(const uint8_t* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

bool commandsIsWiFiEnabled() {
  std::shared_ptr<UTLWiFiManager> wifi = UTLWiFiManager::sharedInstance();
  return wifi && wifi->isWiFiEnabled();
}

}  // namespace

bool HVXLinkManager::isAcceptableCommandAddress(const HVXSockAddrWrapper& address) {
  if (!HVXSockAddrHasAddress(address.sa())) return false;
  if (address.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.sa());
    const uint32_t host = ntohl(v4->sin_addr.s_addr);
    const bool loopback = (host >> 24) == 127;
    const bool multicastOrReserved = (host >> 28) >= 0xE;  // 224.0.0.0/4, 240.0.0.0/4 and broadcast
    const bool thisNetwork = (host >> 24) == 0;
    return !loopback && !multicastOrReserved && !thisNetwork;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.sa());
  const in6_addr& bytes = v6->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&bytes) || IN6_IS_ADDR_MULTICAST(&bytes) || IN6_IS_ADDR_UNSPECIFIED(&bytes)) return false;
  if (IN6_IS_ADDR_V4MAPPED(&bytes)) {
    const uint8_t first = bytes.s6_addr[12];
    return first != 127 && first != 0 && first < 224;
  }
  return true;
}

// True only when the link already has a destination and the packet's sender equals it. A link with
// no destination yet matches nobody, as does a packet that carries no sender address.
bool HVXLinkManager::isUsableUDPCommandSource(const HVXUDPLink& link, const HVXLinkPacketBuffer& packet) const {
  const std::optional<HVXSockAddrWrapper>& destination = link.destinationAddress();
  if (!destination || packet.remoteAddress.ss_family == AF_UNSPEC) return false;
  return HVXSockAddrIsEqual(destination->sa(), reinterpret_cast<const sockaddr*>(&packet.remoteAddress));
}

// Looks up the paired device's UDP link without asking for an IP version or port. The result is
// null when the lookup yields nothing or a link of another type, so callers must test it.
std::shared_ptr<HVXUDPLink> HVXLinkManager::defaultDeviceUDPLink() {
  return std::dynamic_pointer_cast<HVXUDPLink>(
      _newUDPLinkForDeviceUniqueIDCbuuidIPVersionPort(std::nullopt, commandsDefaultKey(), 0, 0));
}

// ---- receiving ----

void HVXLinkManager::_processLMCommandPacketFromLinkDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                         const std::shared_ptr<HVXLink>& link,
                                                                         const OptionalID&, const OptionalID& cbuuid) {
  // The command byte must exist before it is read. This also keeps the later length minus one from
  // going below zero before it is cast to an unsigned size.
  if (!packet || packet->length <= 0) return;
  const uint8_t command = packet->data[0];
  // Only the paired device steers this device's Wi-Fi path; a nearby device has no say in it.
  if (cbuuid != commandsDefaultKey()) {
    // A packet without a cbuuid ends here too, because an empty optional never equals a string.
    // The cases below depend on that when they dereference cbuuid without testing it.
    QLLog(kLinkManagerCommandsLog, "dropping LMCommand 0x%02x from %@: not the paired device",
          static_cast<uint64_t>(command), cbuuid ? *cbuuid : std::string("(null)"));
    return;
  }
  // Null for any link that isn't UDP, so from here on this pointer also tells the cases whether
  // the command came over Wi-Fi.
  auto overUDP = std::dynamic_pointer_cast<HVXUDPLink>(link);
  // Over Wi-Fi only the address the UDP link already talks to may speak: destinations are set
  // over the paired device's Bluetooth link, never by whoever reaches the socket.
  if (overUDP && !overUDP->hasFixedDestination() && !isUsableUDPCommandSource(*overUDP, *packet)) {
    QLLog(kLinkManagerCommandsLog, "dropping LMCommand 0x%02x over %@ from a source other than its destination",
          static_cast<uint64_t>(command), overUDP->linkTypeString());
    return;
  }
  const std::string linkText = link ? link->linkTypeString() : std::string("(null)");

  switch (command) {
    case kCommandInterfaceAddress:
    case kCommandInterfaceAddressReply:
    case kCommandInterfaceAddressPreferInfraWiFi:
    case kCommandInterfaceAddressPreferInfraWiFiReply: {
      // The payload is everything after the command byte. A packet holding only that byte gives
      // length 0 and is left to the parser and the null check below to turn away.
      const size_t length = static_cast<size_t>(packet->length) - 1;
      std::shared_ptr<HVXInterfaceAddress> remote =
          HVXInterfaceAddress::interfaceAddressWithTransmittedBytesLengthWithLocalInterfaceName(
              packet->data + 1, length, settings_.fixedInterface);
      if (!remote || !isAcceptableCommandAddress(remote->address())) {
        QLLog(kLinkManagerCommandsLog, "received invalid interface address bytes(%ld) = %@",
              static_cast<int64_t>(length), commandsBytesText(packet->data + 1, length));
        return;
      }
      // The four commands encode two independent flags: whether the sender prefers infrastructure
      // Wi-Fi, and whether this answers an earlier request.
      const bool prefer = command == kCommandInterfaceAddressPreferInfraWiFi ||
                          command == kCommandInterfaceAddressPreferInfraWiFiReply;
      const bool reply = command == kCommandInterfaceAddressReply ||
                         command == kCommandInterfaceAddressPreferInfraWiFiReply;
      QLLog(kLinkManagerCommandsLog, "received remote UDPLink %@interface address %@%@ through %@",
            std::string(prefer ? "(prefer) " : ""), remote->address().description(),
            std::string(reply ? "(reply) " : ""), linkText);
      // The link is looked up by the IP version of the address received, so an IPv6 address goes
      // to a link for IPv6. The interface-down case has no address and passes 0.
      auto udp = std::dynamic_pointer_cast<HVXUDPLink>(_newUDPLinkForDeviceUniqueIDCbuuidIPVersionPort(
          std::nullopt, *cbuuid, static_cast<uint32_t>(remote->IPVersion()), 0));
      if (!udp) return;
      // Filled only for packets that came over UDP, so that the new destination can be checked
      // against the sender. Over Bluetooth there is no IP source to compare and it stays empty.
      std::optional<HVXSockAddrWrapper> from;
      if (overUDP && packet->remoteAddress.ss_family != AF_UNSPEC) {
        from = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&packet->remoteAddress));
      }
      if (!udp->setDestinationAddressIsFixedDestinationFromAddress(remote->address(), hasFixedDestination_, from)) {
        QLLog(kLinkManagerCommandsLog,
              "received remote UDPLink interface address doesn't match to the source of the packet - ignoring");
        return;
      }
      // Matters only while the mode is already on: a prefer command keeps Bluetooth suspended, a
      // plain one ends the mode. With the mode off, a prefer command doesn't start it here.
      if (doesDefaultDevicePreferInfraWiFi_) _suspendBTLinkCbuuid(prefer, *cbuuid);
      if (overUDP) {
        if (!isWiFiBroughtUp_) return;
        // An address arriving over UDP shows that the Wi-Fi path carries traffic. Setting this
        // stops the pending checkWiFiBringUp from taking Wi-Fi down again.
        shouldKeepWiFiUp_ = true;
        _connectivityChangedForDefaultDeviceIsCloudConnected(true, lastSentDefaultDeviceCloudConnectivity_);
        // Only requests are answered. If replies were answered as well, the two managers would
        // keep sending addresses back and forth without end.
        if (!reply) _sendUDPLinkInterfaceAddressesToDeviceIDIsRetransmissionIsReply(udp, *cbuuid, false, true);
        return;
      }
      if (!mayBringUpWiFi_) {
        QLLog(kLinkManagerCommandsLog, "will bring up WiFi when losing BTLink");
        mayBringUpWiFi_ = true;
      }
      if (!reply) _sendUDPLinkInterfaceAddressesToDeviceIDIsRetransmissionIsReply(udp, *cbuuid, false, true);
      return;
    }
    case kCommandInterfaceDown:
    case kCommandInterfaceDownReply: {
      const bool reply = command == kCommandInterfaceDownReply;
      QLLog(kLinkManagerCommandsLog, "received remote UDPLink interface down %@through %@",
            std::string(reply ? "(reply) " : ""), linkText);
      // The peer has no Wi-Fi address to offer, so the mode is ended and Bluetooth resumed before
      // anything else is handled.
      if (doesDefaultDevicePreferInfraWiFi_) _suspendBTLinkCbuuid(false, *cbuuid);
      auto udp = std::dynamic_pointer_cast<HVXUDPLink>(
          _newUDPLinkForDeviceUniqueIDCbuuidIPVersionPort(std::nullopt, *cbuuid, 0, 0));
      if (udp && !reply) _sendUDPLinkInterfaceAddressesToDeviceIDIsRetransmissionIsReply(udp, *cbuuid, false, true);
      // The destination is forgotten only when the notice came over a link other than UDP. A
      // notice received over UDP leaves it as it was.
      if (udp && !overUDP) udp->setDestinationAddressIsFixedDestinationFromAddress(std::nullopt, hasFixedDestination_,
                                                                                   std::nullopt);
      if (!mayBringUpWiFi_) {
        QLLog(kLinkManagerCommandsLog, "will bring up WiFi when losing BTLink");
        mayBringUpWiFi_ = true;
      }
      return;
    }
    case kCommandCorruptionDetected:
      QLLog(kLinkManagerCommandsLog, "Remote device reported data corruption");
      // Only a Bluetooth classic link acts on the report; from any other link it is logged and
      // nothing more.
      if (auto bt = std::dynamic_pointer_cast<HVXBTLink>(link)) bt->remoteDetectedCorruption();
      return;
    default:
      QLLog(kLinkManagerCommandsLog, "unknown LMCommand %lu received", static_cast<uint64_t>(command));
      return;
  }
}

// ---- sending the local address ----

void HVXLinkManager::sendCommandPacket(HVXLinkPacketBuffer* packet, const std::string& cbuuid) {
  // Nothing is retried here. When the link reports that it is full, or that it took the packet but
  // wants the sender to wait, the delegate is told there is no space. A lost address request is
  // covered by the retransmission timer instead.
  const HVXLinkSendResult result = sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, cbuuid);
  if (result == HVXLinkSendResultBufferFull || result == HVXLinkSendResultSuccessWait) {
    if (std::shared_ptr<::HVXLinkDelegate> delegate = delegate_.lock()) {
      delegate->linkHasSpaceAvailableDeviceUniqueIDCbuuid(self(), false, std::nullopt, cbuuid);
    }
  }
}

// Serves three cases: a new request, a timed repeat of it, and a reply. Requests record their time
// and keep a timer running until the peer's address arrives or the time limit passes; replies
// touch neither. An interval of 0 means that no timer is pending, so each path that ends the
// retries must reset it.
void HVXLinkManager::_sendUDPLinkInterfaceAddressesToDeviceIDIsRetransmissionIsReply(
    const std::shared_ptr<HVXUDPLink>& link, const std::string& cbuuid, bool isRetransmission, bool isReply) {
  if (hasFixedDestination_ || cbuuid != commandsDefaultKey() || !link) return;
  if (link->isInvalidated()) {
    QLLog(kLinkManagerCommandsLog, "UDPLink invalidated - stop retransmitting local interface address");
    addressRetransmissionInterval_ = 0;
    return;
  }
  if (!isReply) {
    const double now = HVXMonotonicTimeGetSeconds();
    if (isRetransmission) {
      // The peer's address has arrived since the last new request, so repeating is pointless. With
      // a request at 100.0 s and an address at 100.3 s, the repeat at about 101 s stops here.
      if (link->lastDestinationSent() <= link->lastDestinationReceived()) {
        QLLog(kLinkManagerCommandsLog, "already received remote interface address - stop retransmitting local interface address");
        addressRetransmissionInterval_ = 0;
        return;
      }
      // Repeats don't update lastDestinationSent, so the limit runs from the last new request, not
      // from the last packet. Which limit applies depends on whether Bluetooth is in use at this
      // moment.
      const double limit = isDefaultDeviceUsingBTLink_ ? kAddressGiveUpOnBluetooth : kAddressGiveUpOffBluetooth;
      if (now - link->lastDestinationSent() > limit) {
        QLLog(kLinkManagerCommandsLog, "didn't receive remote interface address for last %.0fs - giving up!", limit);
        _bringUpWiFi(false);
        // This must come before the call below. Ending the mode can start a handshake that sends a
        // new request, and with the old interval still set that request would take the "already
        // scheduled" branch and wait for a timer that no longer exists.
        addressRetransmissionInterval_ = 0;
        if (doesDefaultDevicePreferInfraWiFi_) _suspendBTLinkCbuuid(false, cbuuid);
        return;
      }
    } else {
      link->setLastDestinationSent(now);
      if (addressRetransmissionInterval_ > 0) {
        QLLog(kLinkManagerCommandsLog, "retransmission already scheduled with %.1fs - resetting it to 1s next time",
              addressRetransmissionInterval_);
        // The pending timer will do the sending, so returning here avoids a second chain of
        // timers. Half a second is stored because scheduleAddressRetransmission doubles it, which
        // makes the delay after that firing 1 s.
        addressRetransmissionInterval_ = 0.5;
        return;
      }
    }
  }
  std::optional<HVXInterfaceAddressList> interfaces = link->copyCurrentNetworkInterfaces();
  std::shared_ptr<HVXInterfaceAddress> first = interfaces && !interfaces->empty() ? interfaces->front() : nullptr;
  // Recorded even when a reply is being sent. It becomes empty when there is no interface, and
  // _startUDPLinkHandshakeForDefaultDeviceImmediately then refuses to bring Wi-Fi up.
  localWiFiAddressUsedForDefaultDevice_ = first ? std::optional<HVXSockAddrWrapper>(first->address()) : std::nullopt;

  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferCommandHeadroom);
  if (!packet) return;
  if (first) {
    const bool prefer = doesDefaultDevicePreferInfraWiFi_;
    const uint8_t command = prefer ? (isReply ? kCommandInterfaceAddressPreferInfraWiFiReply
                                              : kCommandInterfaceAddressPreferInfraWiFi)
                                   : (isReply ? kCommandInterfaceAddressReply : kCommandInterfaceAddress);
    QLLog(kLinkManagerCommandsLog, "transmitting UDPLink %@interface address %@%@", std::string(prefer ? "(prefer) " : ""),
          first->description(), std::string(isReply ? "(reply) " : ""));
    // The command byte goes first and the address after it, the layout the receiving switch reads
    // as data[0] and data + 1.
    packet->length = static_cast<int64_t>(first->getTransmittableBytesWithPrefixByte(packet->data, command));
  } else if (!isDefaultDeviceUsingBTLink_) {
    QLLog(kLinkManagerCommandsLog, "cannot send LinkDown when BT is not used - bail out");
    // The packet won't reach sendCommandPacket on this path, so it has to be released here.
    // Clearing the interval lets the next request start its own timer.
    HVXLinkPacketBufferRelease(packet);
    if (!isReply) addressRetransmissionInterval_ = 0;
    return;
  } else {
    QLLog(kLinkManagerCommandsLog, "transmitting UDPLink interface down%@", std::string(isReply ? "(reply)" : ""));
    packet->data[0] = isReply ? kCommandInterfaceDownReply : kCommandInterfaceDown;
    packet->length = 1;
  }
  sendCommandPacket(packet, cbuuid);
  // Replies aren't repeated: a requester that missed one asks again on its own timer and gets
  // another.
  if (!isReply) scheduleAddressRetransmission(link, cbuuid);
}

// Sets the next delay and arms one timer. From 0 the delays run 1, 2, 4 seconds and so on, until
// the interval reaches the maximum and stops growing.
void HVXLinkManager::scheduleAddressRetransmission(const std::shared_ptr<HVXUDPLink>& link, const std::string& cbuuid) {
  if (addressRetransmissionInterval_ <= 0) {
    addressRetransmissionInterval_ = 1;
  } else if (addressRetransmissionInterval_ < kAddressRetransmissionMaxInterval) {
    addressRetransmissionInterval_ *= 2;
  }
  std::weak_ptr<HVXLinkManager> weakSelf = weak_from_this();
  std::weak_ptr<HVXUDPLink> weakLink = link;
  // The main queue only supplies the delay; the work hops to the transport thread before touching
  // the manager. Weak pointers keep a waiting timer from prolonging the life of the manager or the
  // link.
  platform::Queue::main().after(addressRetransmissionInterval_, [weakSelf, weakLink, cbuuid] {
    HVXTransportThreadAddBlock([weakSelf, weakLink, cbuuid](bool cancelled) {
      std::shared_ptr<HVXLinkManager> manager = weakSelf.lock();
      if (cancelled || !manager) return;
      std::shared_ptr<HVXUDPLink> udp = weakLink.lock();
      if (!udp) {
        // The link is gone and the chain ends. Without the reset, a later request on a new link
        // would believe a timer was still pending and never send.
        manager->addressRetransmissionInterval_ = 0;
        return;
      }
      manager->_sendUDPLinkInterfaceAddressesToDeviceIDIsRetransmissionIsReply(udp, cbuuid, true, false);
    });
  });
}

// ---- the handshake ----

bool HVXLinkManager::startHandshake(bool wantsWiFi, bool immediately) {
  // When a hook is set it replaces the handshake completely, including its return value.
  if (handshakeHook_) return handshakeHook_(wantsWiFi, immediately);
  return _startUDPLinkHandshakeForDefaultDeviceImmediately(wantsWiFi, immediately);
}

// Returns false when Wi-Fi is wanted but there is no local address or Wi-Fi is switched off, and
// true once the step has run or been scheduled. Refusals leave the counter alone, so a step
// scheduled earlier stays valid.
bool HVXLinkManager::_startUDPLinkHandshakeForDefaultDeviceImmediately(bool wantsWiFi, bool immediately) {
  QLLog(kLinkManagerCommandsLog, "_startUDPLinkHandshakeForDefaultDevice wantsWiFi %d immediately %d mayBringUpWiFi %d",
        wantsWiFi, immediately, mayBringUpWiFi_);
  if (wantsWiFi) {
    if (!localWiFiAddressUsedForDefaultDevice_) {
      QLLog(kLinkManagerCommandsLog,
            "_startUDPLinkHandshakeForDefaultDevice !Central: wantsWiFi is YES but localWiFi has no IP - skip!");
      return false;
    }
    if (!commandsIsWiFiEnabled()) {
      QLLog(kLinkManagerCommandsLog, "wantsWiFi = YES but isWiFiEnabled = NO - not enabling WoW/AutoAssociation");
      if (doesDefaultDevicePreferInfraWiFi_) {
        QLLog(kLinkManagerCommandsLog, "preferInfraWiFi was requested - reject it");
        // This can call back into startHandshake, but with wantsWiFi false, so the nested call
        // skips this block and doesn't recurse further.
        _suspendBTLinkCbuuid(false, commandsDefaultKey());
      }
      return false;
    }
  }
  // Taking Wi-Fi down always sends the address at once. Bringing it up without immediately set
  // sends nothing, and waits for the delay unless Wi-Fi is already up.
  const bool send = immediately || !wantsWiFi;
  const bool now = send || (wantsWiFi && isWiFiBroughtUp_);
  // Each accepted handshake makes the earlier ones stale. If step 4 is waiting when a new call
  // raises the counter to 5, step 4 finds 4 < 5 on firing and does nothing.
  const uint32_t counter = ++handshakeCounter_;
  const double scheduledAt = HVXMonotonicTimeGetSeconds();
  if (now) {
    QLLog(kLinkManagerCommandsLog, "_startUDPLinkHandshakeForDefaultDevice bring %@ WiFi, %@send handshake now",
          std::string(wantsWiFi ? "up" : "down"), std::string(send ? "" : "don't "));
    runHandshakeStep(counter, wantsWiFi, send, scheduledAt);
    return true;
  }
  QLLog(kLinkManagerCommandsLog, "_startUDPLinkHandshakeForDefaultDevice bring %@ WiFi, %@send handshake in %.1f seconds",
        std::string(wantsWiFi ? "up" : "down"), std::string(send ? "" : "don't "), kHandshakeDelay);
  std::weak_ptr<HVXLinkManager> weakSelf = weak_from_this();
  platform::Queue::main().after(kHandshakeDelay, [weakSelf, counter, wantsWiFi, send, scheduledAt] {
    HVXTransportThreadAddBlock([weakSelf, counter, wantsWiFi, send, scheduledAt](bool cancelled) {
      std::shared_ptr<HVXLinkManager> manager = weakSelf.lock();
      if (!cancelled && manager) manager->runHandshakeStep(counter, wantsWiFi, send, scheduledAt);
    });
  });
  return true;
}

void HVXLinkManager::runHandshakeStep(uint32_t counter, bool wantsWiFi, bool send, double scheduledAt) {
  if (counter < handshakeCounter_) {
    QLLog(kLinkManagerCommandsLog, "_startUDPLinkHandshakeForDefaultDevice ignoring stale scheduled handshake %d %d %.1f seconds ago",
          wantsWiFi, send, HVXMonotonicTimeGetSeconds() - scheduledAt);
    return;
  }
  if (wantsWiFi) {
    // Cleared for every new attempt, so that evidence from an earlier one can't keep Wi-Fi up. The
    // check armed below takes Wi-Fi down unless the flag is set again in the meantime.
    shouldKeepWiFiUp_ = false;
    const uint32_t bringUp = ++WiFiBringUpCounter_;
    std::weak_ptr<HVXLinkManager> weakSelf = weak_from_this();
    platform::Queue::main().after(kWiFiCheckDelay, [weakSelf, bringUp] {
      HVXTransportThreadAddBlock([weakSelf, bringUp](bool cancelled) {
        std::shared_ptr<HVXLinkManager> manager = weakSelf.lock();
        if (!cancelled && manager) manager->checkWiFiBringUp(bringUp);
      });
    });
    _bringUpWiFi(true);
  } else {
    _bringUpWiFi(false);
  }
  if (!send) return;
  if (std::shared_ptr<HVXUDPLink> udp = defaultDeviceUDPLink()) {
    _sendUDPLinkInterfaceAddressesToDeviceIDIsRetransmissionIsReply(udp, commandsDefaultKey(), false, false);
  }
}

// Runs kWiFiCheckDelay after a bring-up. Only the check belonging to the latest bring-up counts;
// an older one would otherwise cut short an attempt that hasn't had its full time.
void HVXLinkManager::checkWiFiBringUp(uint32_t counter) {
  if (counter < WiFiBringUpCounter_) {
    QLLog(kLinkManagerCommandsLog, "WiFi was brought up %.1f seconds ago but it was brought up again later - ignoring this one",
          kWiFiCheckDelay);
    return;
  }
  if (shouldKeepWiFiUp_) return;
  QLLog(kLinkManagerCommandsLog, "WiFi was brought up %.1f seconds ago but still didn't get an IP - Bring it back down",
        kWiFiCheckDelay);
  _bringUpWiFi(false);
}

// ---- prefer-infrastructure-Wi-Fi mode ----

void HVXLinkManager::_suspendBTLinkCbuuid(bool suspend, const std::string&) {
  auto bt = std::dynamic_pointer_cast<HVXBTLink>(linkForDeviceIDLinkKey(commandsDefaultKey(), kHVXLinkBTKey));
  // Read before the flag is overwritten, because the last branch needs the old value. The flag is
  // changed ahead of the other work so that an address sent from here already uses the command for
  // the new mode.
  const bool wasPreferring = doesDefaultDevicePreferInfraWiFi_;
  doesDefaultDevicePreferInfraWiFi_ = suspend;
  if (!bt) {
    // With no Bluetooth link there is nothing to resume, but leaving the mode can still change
    // which link is best.
    if (!suspend) _setBestLinkToCurrent(commandsDefaultKey());
    return;
  }
  const bool suspended = bt->isLinkSuspended();
  QLLog(kLinkManagerCommandsLog, "_suspendBTLink %@ -> %@", std::string(suspended ? "YES" : "NO"),
        std::string(suspend ? "YES" : "NO"));
  if (suspended != suspend) {
    bt->suspendLink(suspend);
    _setBestLinkToCurrent(commandsDefaultKey());
    return;
  }
  // The mode was on but the link had not been suspended, so there is no suspension to undo. What
  // remains is to take Wi-Fi down and tell the peer at once with a plain, non-prefer address or
  // down command.
  if (wasPreferring && !suspend) {
    startHandshake(false, true);
    if (isDefaultDeviceUsingBTLink_) {
      _connectivityChangedForDefaultDeviceIsCloudConnected(true, lastSentDefaultDeviceCloudConnectivity_);
    }
  }
}

}  // namespace hvx::links
