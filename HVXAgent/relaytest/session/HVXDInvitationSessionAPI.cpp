// What the relay test does with an invitation session: invite as the calling side, accept as
// the called side, end it, and hand the relay link the relay parameters the peer or the server
// sent.
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "HVXAgent/relay/api/HVXRelayTestLink.h"
#include "HVXAgent/relaytest/api/HVXVQProperties.h"
#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/codecs/HVXRelayParameterKeys.h"
#include "HVXAgent/relaytest/peers/HVXConferencePeerMaps.h"
#include "HVXAgent/relaytest/registry/HVXInvitationSessionRegistry.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Queue.h"

namespace hvx::relaytest {

namespace {

// Runs both sides of a test invitation over the session's relay link. Inviting and accepting first
// ask the link for invite data, and the callback turns the answer into connection properties and
// passes them to the session's request or respond method. Relay parameters from a peer are renamed
// to the link's keys before the link sees them, and the link's answer to an initiate is renamed
// back before it goes to that peer. The callbacks hold the session weakly and read its IDs and
// caller properties when they run, not when the request was made.
const hvx::LogHandle kInvitationSessionAPILog = hvx::LogHandle(hvx::LogFamily::HVX, "Invitation");

// Each side reports a fixed NAT type chosen by its role; nothing here measures the network.
constexpr int64_t kInvitationSessionAPICallerNATType = 132;
constexpr int64_t kInvitationSessionAPICalleeNATType = 257;

// A random session or call number: (r + 1) mod 4294967295, the addition wrapping at 32 bits.
uint32_t invitationSessionAPINumber() {
  // Built on the first call and kept for later ones.
  static std::random_device device;
  const uint32_t r = static_cast<uint32_t>(device());
  // The result lies between 0 and 4294967294. For example, r = 0 gives 1, while r = 4294967294
  // (remainder 0) and r = 4294967295 (sum wraps to 0) both give 0.
  return static_cast<uint32_t>(static_cast<uint32_t>(r + 1u) % 4294967295u);
}

// Missing invite data, a missing key and a value that is not data all end as nullopt. The bytes
// are copied, so the result does not depend on the dictionary staying alive.
std::optional<hvx::Data> invitationSessionAPIBlob(const std::optional<hvx::ValueDictionary>& inviteData) {
  const hvx::Value* blob = inviteData ? inviteData->find("InviteDataConnectionBlob") : nullptr;
  const hvx::Data* bytes = blob ? blob->dataValue() : nullptr;
  return bytes ? std::optional<hvx::Data>(*bytes) : std::nullopt;
}

// A value of a nested dictionary of the properties, held as a dictionary or as property-list data.
std::optional<hvx::Value> invitationSessionAPINested(const std::optional<hvx::ValueDictionary>& properties,
                                             std::string_view key, std::string_view inner) {
  const hvx::Value* nested = properties ? properties->find(key) : nullptr;
  if (!nested) return std::nullopt;
  // Holds its own copy of the nested dictionary, because the pointer found in it below must stay
  // valid until the value is copied out.
  std::optional<hvx::ValueDictionary> dictionary;
  if (const hvx::ValueDictionary* plain = nested->dictionaryValue()) {
    dictionary = *plain;
  } else if (const hvx::Data* bytes = nested->dataValue()) {
    // Data that does not decode leaves the dictionary unset, so the caller gets nullopt, just as
    // for a missing key.
    hvx::PlistDictionaryResult decoded = hvx::decodeBinaryPlistDictionary(std::span<const uint8_t>(*bytes));
    if (decoded) dictionary = std::move(*decoded.dictionary);
  }
  const hvx::Value* value = dictionary ? dictionary->find(inner) : nullptr;
  return value ? std::optional<hvx::Value>(*value) : std::nullopt;
}

// What a side says of its own connection: its blob, the external address read from it, its NAT
// type, the session ID and the one invitee.
hvx::ValueDictionary invitationSessionAPIConnectionProperties(const std::optional<hvx::ValueDictionary>& inviteData,
                                                              int64_t natType, uint32_t sessionID,
                                                              const std::string& remoteParty) {
  const std::optional<hvx::Data> blob = invitationSessionAPIBlob(inviteData);
  hvx::ValueDictionary properties;
  if (blob) properties.set(std::string(HVXVQPropertyICEData), hvx::Value(*blob));
  // The blob and the address are each left out when absent, so a reader of these properties cannot
  // count on either key. The NAT type, session ID and invitee list are set in every case.
  if (std::optional<hvx::Data> address = HVXInvitationExternalAddressForSelfConnectionBlob(blob))
    properties.set(std::string(HVXVQPropertyNATIP), hvx::Value(*address));
  properties.set(std::string(HVXVQPropertyNATType), hvx::Value(natType));
  // Widening to 64 bits keeps large IDs positive: 4000000000 stays 4000000000, where a signed
  // 32-bit value could not hold it.
  properties.set(std::string(HVXVQPropertySessionID), hvx::Value(static_cast<int64_t>(sessionID)));
  properties.set(std::string(HVXVQPropertyInviteesList), hvx::Value(hvx::Value::Array{hvx::Value(remoteParty)}));
  return properties;
}

}  // namespace

void HVXDInvitationSession::sendInvitation(const hvx::ValueDictionary& options) {
  platform::assertMainQueue();
  const hvx::Value* party = options.find("HVXInvitationRemoteParty");
  const std::string remoteParty = party && party->stringValue() ? *party->stringValue() : std::string();
  sessionID_ = invitationSessionAPINumber();
  std::shared_ptr<HVXRelayTestLink> link = hvxLink_;
  if (!link) {
    QLWarn(kInvitationSessionAPILog, "%@ - sendInvitation without a relay link", description());
    return;
  }
  std::weak_ptr<HVXDInvitationSession> weak = weak_from_this();
  link->requestInviteData(remoteParty, sessionID_,
                          [weak, remoteParty](const std::optional<hvx::ValueDictionary>& inviteData,
                                              const std::optional<HVXError>& error) {
                            std::shared_ptr<HVXDInvitationSession> self = weak.lock();
                            if (!self) return;
                            if (!inviteData) {
                              if (error)
                                QLWarn(kInvitationSessionAPILog, "sendInvitation - failed to get connection data (%@)",
                                       error->description());
                              return;
                            }
                            hvx::ValueDictionary conference = invitationSessionAPIConnectionProperties(
                                inviteData, kInvitationSessionAPICallerNATType, self->sessionID_, remoteParty);
                            hvx::ValueDictionary properties;
                            properties.set(std::string(HVXVQPropertyConferenceData), hvx::Value(std::move(conference)));
                            properties.set(std::string(HVXVQPropertyAudioOnly), hvx::Value(false));
                            properties.set(std::string(HVXVQPropertySessionID),
                                           hvx::Value(static_cast<int64_t>(self->sessionID_)));
                            self->requestVCWithPersonPropertiesConference(remoteParty, properties, self->conferenceID_);
                          });
}

void HVXDInvitationSession::acceptInvitation() {
  platform::assertMainQueue();
  const uint32_t callID = invitationSessionAPINumber();
  const std::optional<hvx::Value> party =
      QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, "HVXInvitationRemoteParty");
  std::string remoteParty;
  if (party && party->stringValue()) {
    remoteParty = *party->stringValue();
  } else {
    QLWarn(kInvitationSessionAPILog, "invalid remoteParty");
  }
  std::shared_ptr<HVXRelayTestLink> link = hvxLink_;
  if (!link) {
    QLWarn(kInvitationSessionAPILog, "%@ - acceptInvitation without a relay link", description());
    return;
  }
  std::weak_ptr<HVXDInvitationSession> weak = weak_from_this();
  link->requestInviteData(remoteParty, callID,
                          [weak, remoteParty](const std::optional<hvx::ValueDictionary>& inviteData,
                                              const std::optional<HVXError>& error) {
                            std::shared_ptr<HVXDInvitationSession> self = weak.lock();
                            if (!self) return;
                            if (!inviteData) {
                              if (error)
                                QLWarn(kInvitationSessionAPILog, "createInviteDataWithParticipantID failed %@, bailing... ",
                                       error->description());
                              return;
                            }
                            hvx::ValueDictionary response = invitationSessionAPIConnectionProperties(
                                inviteData, kInvitationSessionAPICalleeNATType, self->sessionID_, remoteParty);
                            const std::pair<std::string_view, std::string_view> peerKeys[] = {
                                {HVXVQPropertyICEData, HVXVQPropertyPeerICEData},
                                {HVXVQPropertyNATType, HVXVQPropertyPeerNATType},
                                {HVXVQPropertyNATIP, HVXVQPropertyPeerNATIP}};
                            for (const auto& [from, to] : peerKeys) {
                              if (std::optional<hvx::Value> value =
                                      invitationSessionAPINested(self->callerProperties_, HVXVQPropertyConferenceData, from))
                                response.set(std::string(to), *value);
                            }
                            hvx::ValueDictionary properties = self->callerProperties_.value_or(hvx::ValueDictionary{});
                            properties.set(std::string(HVXVQPropertyResponseData), hvx::Value(std::move(response)));
                            properties.set(std::string(HVXVQPropertyAudioOnly), hvx::Value(false));
                            properties.set(std::string(HVXVQPropertySessionID),
                                           hvx::Value(static_cast<int64_t>(self->sessionID_)));
                            properties.set(std::string(HVXVQPropertyResponse), hvx::Value(int64_t{0}));
                            self->respondToVCInvitationWithPersonPropertiesConference(remoteParty, properties,
                                                                                      self->conferenceID_);
                          });
}

void HVXDInvitationSession::cancelInvitation() const {
  platform::assertMainQueue();
  QLLog(kInvitationSessionAPILog, "%@ - cancelInvitation", description());
}

void HVXDInvitationSession::declineInviation() const {
  platform::assertMainQueue();
  QLLog(kInvitationSessionAPILog, "%@ - declineInviation", description());
}

void HVXDInvitationSession::endSession() {
  platform::assertMainQueue();
  QLLog(kInvitationSessionAPILog, "Ending session for %@", QLTruncatedLoggingStringForString(conferenceID_));
  sessionWillBecomeInactive();
  if (std::shared_ptr<HVXRelayTestLink> link = hvxLink_) link->stopLink();
}

void HVXDInvitationSession::sessionWillBecomeInactive() {
  platform::assertMainQueue();
  QLLog(kInvitationSessionAPILog, "%@ - going inactive", description());
  active_ = false;
  if (std::shared_ptr<HVXInvitationSessionRegistry> registry = registry_.lock())
    registry->peerMaps().purgeMap(uniqueID_);
  completionBlock_ = nullptr;
}

void HVXDInvitationSession::processInlineRelayInitiateFromPerson(const hvx::ValueDictionary& parameters,
                                                                 const hvx::ValueDictionary& person) {
  platform::assertMainQueue();
  const hvx::Value* identifier = person.find(HVXPersonID);
  const std::string personID = identifier && identifier->stringValue() ? *identifier->stringValue() : std::string();
  std::shared_ptr<HVXRelayTestLink> link = hvxLink_;
  if (!link) {
    QLLog(kInvitationSessionAPILog, "%@ - inline relay from %@ (%d parameters): no relay link", description(),
          QLTruncatedLoggingStringForString(personID), static_cast<int64_t>(parameters.size()));
    return;
  }
  std::weak_ptr<HVXDInvitationSession> weak = weak_from_this();
  (void)link->processRelayParameters(
      HVXRelayParametersToLinkKeys(parameters),
      [weak, personID](const std::optional<hvx::ValueDictionary>& relay, const std::optional<HVXError>& error) {
        if (error || !relay) {
          QLWarn(kInvitationSessionAPILog, "processRelayRequestResponseWithDictionary failed");
          return;
        }
        std::shared_ptr<HVXDInvitationSession> self = weak.lock();
        if (!self) return;
        self->relaySendUpdateToPerson(self->conferenceID_, HVXRelayParametersToProtocolKeys(*relay), personID);
      });
}

void HVXDInvitationSession::processRelayUpdateFromPerson(const hvx::ValueDictionary& update,
                                                         const hvx::ValueDictionary& person) {
  platform::assertMainQueue();
  const hvx::Value* identifier = person.find(HVXPersonID);
  QLLog(kInvitationSessionAPILog, "%@ - relay update from %@ (%d parameters)", description(),
        QLTruncatedLoggingStringForString(identifier && identifier->stringValue() ? *identifier->stringValue() : ""),
        static_cast<int64_t>(update.size()));
  std::shared_ptr<HVXRelayTestLink> link = hvxLink_;
  if (!link) return;
  hvx::ValueDictionary translated = HVXRelayParametersToLinkKeys(update);
  platform::Queue::main().async(
      [link, translated = std::move(translated)] { (void)link->processRelayUpdateWithDictionary(translated); });
}

}  // namespace hvx::relaytest
