// Control commands between the two ends of a global link, sending side: building a command,
// the skip rules, wrapping it in a Send or Data indication, saving it and resending it.
#include <arpa/inet.h>

#include <algorithm>

#include "HVXAgent/globallink/api/HVXStunConnectionDataController.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXSockAddrWrapper.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/runtime/Timer.h"
#include "platform/runtime/TransportThread.h"
#include "platform/stun/HVXStunMessageKeys.h"

namespace {

constexpr hvx::LogHandle kGlobalLinkCommandsLog = OSLogHandleForTransportCategory("GL");
// A command with this bit set gets no resend timer: 0x8001 goes out once per call, while 1 is sent
// again until a skip rule or its age stops it.
constexpr uint16_t kGlobalLinkCommandsAckFlag = 0x8000;
constexpr double kGlobalLinkCommandsResendInterval = 1;
// Counted in seconds from the message's start time, which is set when the message is first built
// and not at each resend.
constexpr double kGlobalLinkCommandsSavedLifetime = 30;
constexpr double kGlobalLinkCommandsAggressiveWindow = 2;
// The fast interval is twice the allocbind round trip, held between these bounds: 0.04 s gives
// 0.08 s, 0.01 s is raised to 0.05 s and 0.3 s is lowered to 0.2 s.
constexpr double kGlobalLinkCommandsAggressiveMin = 0.05;
constexpr double kGlobalLinkCommandsAggressiveMax = 0.2;
constexpr size_t kGlobalLinkCommandsMaxSKEData = 256;

// A saved command is resent as the same message with its first start time, so it can reach the 30
// second limit. Other commands are built afresh on each send and pick up current counters.
bool globalLinkCommandIsSaved(uint16_t command) {
  return command == 1 || command == 2 || command == 5 || command == 0x8001;
}

// Accepts a signed or an unsigned number. A missing key or another value type gives none, and the
// caller then leaves the counter attribute out.
std::optional<int64_t> globalLinkCommandOptionCounter(const hvx::ValueDictionary& options) {
  const hvx::Value* value = options.find(HVXGlobalLinkAttributeCounterKey);
  if (!value) return std::nullopt;
  if (value->int64Value()) return *value->int64Value();
  if (std::optional<uint64_t> unsignedValue = value->as<uint64_t>()) return static_cast<int64_t>(*unsignedValue);
  return std::nullopt;
}

}  // namespace

namespace hvx::globallink {

// Collects the attributes for the command, then serializes them into a buffer cut to the written
// length. Building has side effects on the key exchange state and on the delivery status, so it
// should run only for a message about to be sent. An empty result makes the sender give up without
// arming a timer.
std::optional<hvx::Data> HVXGlobalLink::_createCommandDataOptionsCandidatePair(uint16_t command,
                                                                              const hvx::ValueDictionary& options,
                                                                              HVXStunCandidatePair& pair) {
  HVXGlobalLinkAttributeDictionary attributes;
  const std::shared_ptr<HVXStunCandidate>& local = pair.local();
  switch (command) {
    case 1:
    case 0x8001:
      // The pending SKE data rides on the connect command or its acknowledgement. Data over the
      // limit fails the whole command rather than going out without it.
      if (skeData_ && !skeData_->empty() && !skeComplete_) {
        if (skeData_->size() > kGlobalLinkCommandsMaxSKEData) {
          QLLog(kGlobalLinkCommandsLog, "SKE data is too long (%uB).", static_cast<unsigned>(skeData_->size()));
          return std::nullopt;
        }
        QLLog(kGlobalLinkCommandsLog, "piggyback SKE data %p (%uB), send session connected.",
              static_cast<const void*>(skeData_->data()), static_cast<unsigned>(skeData_->size()));
        attributes.emplace_back(HVXGlobalLinkAttributeSKEDataKey, *skeData_);
        delaySessionConnected_ = false;
        // The receiving side is finished once its data is in a message, so it drops its copy and a
        // later build carries none. The initiator keeps its data here, and skeComplete_ stays
        // unset.
        if (!isInitiator_) {
          QLLog(kGlobalLinkCommandsLog, "SKE is complete for Receiver, remove SKE data %p.",
                static_cast<const void*>(skeData_->data()));
          // Sent in its packed form; _reportSessionSetupTime on the initiator's side reads the
          // upper 16 bits as whole seconds and the lower 16 as a fraction.
          attributes.emplace_back(HVXGlobalLinkAttributeAcceptDelayKey,
                                  static_cast<int64_t>(milestones_.acceptDelayU32));
          skeComplete_ = true;
          // Must come after the attribute and the log line above, which both still read the data.
          skeData_.reset();
        }
      }
      if (local) {
        attributes.emplace_back(HVXGlobalLinkAttributeTransportKey, local->transport());
        attributes.emplace_back(HVXGlobalLinkAttributeRATKey, static_cast<int64_t>(local->radioAccessTechnology()));
        attributes.emplace_back(HVXGlobalLinkAttributeMTUKey, static_cast<int64_t>(local->mtu()));
        attributes.emplace_back(HVXGlobalLinkAttributeRelayRemoteAddressKey, HVXSockAddrWrapper(local->address()));
      }
      break;
    case 3:
      attributes.emplace_back(HVXGlobalLinkAttributeCounterKey, static_cast<int64_t>(pair.hbCounter()));
      break;
    case 5:
      // Command 5 is saved, so its resends repeat the count taken here even if nominateCount_ has
      // moved on since.
      attributes.emplace_back(HVXGlobalLinkAttributeCounterKey, static_cast<int64_t>(nominateCount_));
      break;
    case 4: {
      std::shared_ptr<::HVXStunConnectionDataController> controller =
          ::HVXStunConnectionDataController::sharedInstance();
      std::optional<hvx::Data> blob = controller ? controller->dataFromCandidatesToken(localCandidateList_, cbuuid_)
                                                 : std::nullopt;
      if (!blob) {
        QLLog(kGlobalLinkCommandsLog, "no connection data for %s.", cbuuid_.c_str());
        return std::nullopt;
      }
      // One attribute holds at most 512 bytes: a larger blob is refused rather than cut.
      if (blob->size() > static_cast<size_t>(kHVXGLAttrBinaryDataCapacity)) {
        QLLog(kGlobalLinkCommandsLog, "connection data is too long (%zuB).", blob->size());
        return std::nullopt;
      }
      attributes.emplace_back(HVXGlobalLinkAttributeConnDataKey, *blob);
      attributes.emplace_back(HVXGlobalLinkAttributeCounterKey, static_cast<int64_t>(localConnDataCounter_));
      // Only 0 moves to 1. A higher status is left alone, because the skip rule for command 4
      // relies on a value above 1 to stop sending.
      if (controller->deliveryStatus(cbuuid_) == 0) controller->setDeliveryStatusStatus(cbuuid_, 1);
      break;
    }
    case 0x8003:
    case 0x8004:
    case 0x8005:
      // These acknowledgements take the counter from the caller's options and not from the link.
      // Without one they still go out, just without the attribute.
      if (std::optional<int64_t> counter = globalLinkCommandOptionCounter(options)) {
        attributes.emplace_back(HVXGlobalLinkAttributeCounterKey, *counter);
      }
      break;
    default:
      break;
  }
  if (controlMessageKey_) attributes.emplace_back(HVXGlobalLinkAttributeHMacKey, *controlMessageKey_);
  std::unique_ptr<HVXGlobalLinkMessage> message = HVXGlobalLinkMessage::messageWithCommandAttributes(command, attributes);
  if (!message) return std::nullopt;
  // The buffer starts at the largest message size and is trimmed afterwards; without the trim,
  // unused bytes would travel inside the indication.
  hvx::Data output(HVXGlobalLinkMessage::kMaxLength);
  int32_t length = 0;
  if (!message->writeOutputLength(output, &length)) return std::nullopt;
  output.resize(static_cast<size_t>(length));
  return output;
}

// True means do not send. The sender returns on true before it arms a timer, so a skip also ends
// the resend chain of that command until something calls the sender again.
bool HVXGlobalLink::_skipCommandMessageCandidatePairTimeNow(uint16_t command, const HVXStunCandidatePair& pair,
                                                            double now) const {
  const uint64_t state = pair.state();
  // This relies on the numeric order of the states: everything up to kStateFailed is blocked for
  // each command unless the pair is nominated.
  if (state <= HVXStunCandidatePair::kStateFailed && !pair.isNominated()) return true;
  switch (command) {
    case 1:
      // Wanted only while the pair is in the succeeded state. Once the pair moves on, the next
      // resend lands here and the repetition stops.
      return state != HVXStunCandidatePair::kStateSucceeded;
    case 2:
      return state == HVXStunCandidatePair::kStateDisconnected;
    case 3: {
      // A pending reallocation forces the heartbeat out however recent the last packet is.
      if (pair.pendingRealloc()) return false;
      // The receive path records traffic on the default route in the link and other traffic in the
      // pair, so the time has to be read from the matching place.
      const double last = pair.isActive() ? lastIncomingPacket_ : pair.lastIncomingPacketTime();
      const double timeout = pair.isRelayStunCandidatePair() ? 15 : natMappingTimeout_;
      // Recent traffic makes a heartbeat needless. For a relay pair, a packet 10 seconds old skips
      // it, and one exactly 15 seconds old lets it go.
      return now - last < timeout;
    }
    case 4: {
      std::shared_ptr<::HVXStunConnectionDataController> controller =
          ::HVXStunConnectionDataController::sharedInstance();
      return controller && controller->deliveryStatus(cbuuid_) > 1;
    }
    case 5:
      // Only a nominated pair that is not active yet needs this command, so its resends end when
      // the pair becomes active.
      return pair.isActive() || !pair.isNominated();
    default:
      return false;
  }
}

void HVXGlobalLink::_saveCommandMessageStunMessageCandidatePairToken(uint16_t command,
                                                                     std::shared_ptr<HVXStunMessage> message,
                                                                     const std::string& token) {
  hvx::logDebug(kGlobalLinkCommandsLog, "save session command %04x message for %s.", static_cast<unsigned>(command),
          token.c_str());
  // One message is held per token and command; saving again replaces the earlier one.
  tokenToSessionMessages_[token][command] = std::move(message);
}

std::shared_ptr<HVXStunMessage> HVXGlobalLink::_commandMessageCandidatePairToken(uint16_t command,
                                                                                 const std::string& token) const {
  // Uses find rather than indexing, so a lookup never creates an empty entry for an unknown token.
  auto byToken = tokenToSessionMessages_.find(token);
  if (byToken == tokenToSessionMessages_.end()) return nullptr;
  auto found = byToken->second.find(command);
  return found == byToken->second.end() ? nullptr : found->second;
}

void HVXGlobalLink::_removeSessionCommandMessageCandidatePairToken(uint16_t command, const std::string& token) {
  auto byToken = tokenToSessionMessages_.find(token);
  if (byToken == tokenToSessionMessages_.end()) return;
  byToken->second.erase(command);
  // Drops the token's entry with its last command, so finished pairs leave no empty maps behind.
  if (byToken->second.empty()) tokenToSessionMessages_.erase(byToken);
}

// Picks the pair, applies the skip rules, reuses the saved message or builds one, sends it, and
// then arms a timer that calls this method again. Each early return leaves that timer unarmed and
// so ends the chain.
void HVXGlobalLink::_sendCommandMessageOptionsCandidatePairToken(uint16_t command, const hvx::ValueDictionary& options,
                                                                 const std::string& requestedToken) {
  if (isInvalidated_ || state_ >= HVXLinkStateDisconnected) {
    QLLog(kGlobalLinkCommandsLog, "skip session command %04x, GL state (%s).", static_cast<unsigned>(command),
          HVXLinkStateString(state_));
    return;
  }
  std::shared_ptr<HVXStunCandidatePair> pair = candidatePairForToken(requestedToken);
  if (!pair) {
    // Pairs still under a connectivity check live in a separate map, so that one is tried second.
    auto check = tokenToStunCheckPairs_.find(requestedToken);
    if (check != tokenToStunCheckPairs_.end()) pair = check->second;
  }
  if (!pair) {
    QLLog(kGlobalLinkCommandsLog, "send command %04x failed due to invalid candidate pair.",
          static_cast<unsigned>(command));
    return;
  }
  std::string token = requestedToken;
  // A relay pair not yet (or no longer) bound speaks through a connected pair of its session.
  if (pair->isRelayStunCandidatePair() && pair->state() != HVXStunCandidatePair::kStateSucceeded &&
      pair->state() != HVXStunCandidatePair::kStateConnected) {
    for (const auto& [otherToken, other] : tokenToCandidatePairs_) {
      if (other->sessionID() != pair->sessionID() || other->state() != HVXStunCandidatePair::kStateConnected) continue;
      QLLog(kGlobalLinkCommandsLog, "%s has state [%s], send command %04x using %s.", token.c_str(),
            HVXStunCandidatePair::stateName(pair->state()), static_cast<unsigned>(command), otherToken.c_str());
      pair = other;
      // The token must change together with the pair, since the saved message and the resend timer
      // are both keyed by it. If no connected pair shares the session, the original pair stays and
      // the skip rules decide.
      token = otherToken;
      break;
    }
  }
  const double now = HVXMonotonicTimeGetSeconds();
  if (_skipCommandMessageCandidatePairTimeNow(command, *pair, now)) {
    QLLog(kGlobalLinkCommandsLog, "skip session command %04x for %s, state [%s].", static_cast<unsigned>(command),
          token.c_str(), HVXStunCandidatePair::stateName(pair->state()));
    return;
  }
  std::shared_ptr<HVXStunMessage> message = _commandMessageCandidatePairToken(command, token);
  // A message first built at 100 s is given up by a resend at 130.5 s. For command 1 that also
  // releases the pair and forgets the message; other saved commands simply stop repeating.
  if (message && now - message->startTime() > kGlobalLinkCommandsSavedLifetime) {
    if (command == 1) {
      QLLog(kGlobalLinkCommandsLog, "session connected message timed out, disconnect %s.", token.c_str());
      _sendUnallocbindRequest(token);
      _removeSessionCommandMessageCandidatePairToken(1, token);
    }
    return;
  }
  if (!message) {
    std::optional<hvx::Data> data = _createCommandDataOptionsCandidatePair(command, options, *pair);
    if (!data) {
      QLLog(kGlobalLinkCommandsLog, "failed to get indication data, skip session command (%04x) message.",
            static_cast<unsigned>(command));
      return;
    }
    const bool relay = pair->isRelayStunCandidatePair();
    // In STUN relaying, 0x0016 is a Send indication and 0x0017 a Data indication.
    message = std::make_shared<HVXStunMessage>(relay ? 0x0016 : 0x0017);
    // The pair holds its channel number in network byte order, as the data path copies it straight
    // into packets, so it is converted to host order for the attribute.
    if (!message->setTransactionIDAttributes(
            std::nullopt, {{HVXStunAttributeChannelNumberKey, static_cast<int64_t>(ntohs(pair->channelNumber()))},
                           {HVXStunAttributeDataKey, std::move(*data)}})) {
      QLLog(kGlobalLinkCommandsLog, "failed to get indication data, skip session command (%04x) message.",
            static_cast<unsigned>(command));
      return;
    }
    // Set only on a fresh build, so that resends keep aging from the first attempt.
    message->setStartTime(now);
  }
  QLLog(kGlobalLinkCommandsLog, "send command %04x (stun:%04x) for %s.", static_cast<unsigned>(command),
        static_cast<unsigned>(message->type()), token.c_str());
  // A failed send only leaves the outgoing time unchanged. The message is still saved and the
  // timer still armed, so the next round tries again.
  if (_sendStunMessageSourceIfIndexSourceDestinationStunTransport(*message, pair->local()->index(),
                                                                   pair->local()->address(),
                                                                   pair->remote()->external(),
                                                                   pair->local()->transport())) {
    if (pair->isActive()) {
      lastOutgoingPacket_ = now;
    } else {
      pair->setLastOutgoingPacketTime(now);
    }
  }
  if (globalLinkCommandIsSaved(command)) _saveCommandMessageStunMessageCandidatePairToken(command, message, token);
  if (command & kGlobalLinkCommandsAckFlag) return;

  double interval = kGlobalLinkCommandsResendInterval;
  // Unset or reversed milestones give zero or less, and the plain one second interval then
  // applies.
  const double rtt = milestones_.allocbindEndTime - milestones_.allocbindStartTime;
  if (command == 1 && now - message->startTime() < kGlobalLinkCommandsAggressiveWindow && rtt > 0) {
    interval = std::clamp(2 * rtt, kGlobalLinkCommandsAggressiveMin, kGlobalLinkCommandsAggressiveMax);
    hvx::logDebug(kGlobalLinkCommandsLog, "use aggressive rexmit interval %.3f sec, allocbind rtt %.3f sec.", interval, rtt);
  }
  // A weak reference, so that a waiting timer does not keep the link alive.
  std::weak_ptr<HVXGlobalLink> weak = weak_from_this();
  const auto key = std::make_pair(token, command);
  commandResendTimers_[key] = platform::Timer::start(platform::Queue::main(), interval, 0, [weak, key] {
    // The timer fires on the main queue, but the link's maps belong to the transport thread, so
    // the work hops there first.
    HVXTransportThreadAddBlock([weak, key](bool cancelled) {
      std::shared_ptr<HVXGlobalLink> self = weak.lock();
      if (cancelled || !self || self->isInvalidated_) return;
      // The entry has to go before the resend, because the resend stores its own timer under the
      // same key.
      self->commandResendTimers_.erase(key);
      // Options are not kept for resends. Nothing is lost, as the commands that read them carry
      // the acknowledgement flag and are never repeated by timer.
      self->_sendCommandMessageOptionsCandidatePairToken(key.second, {}, key.first);
    });
  });
}

}  // namespace hvx::globallink
