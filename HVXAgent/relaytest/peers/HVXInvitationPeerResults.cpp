/*
 * Takes the peer list from a server's answer, stores it for the conference and later gives cancels
 * still waiting in the delivery their peers from that store. Processing stores the whole list
 * first and then tags the reached entries one by one, so the tags land on stored entries. The
 * fix-up reads the same maps under the same key, the session's uniqueID, and so depends on the
 * list having been recorded under the same conference ID. Without maps, processing still judges
 * the list but records nothing.
 */
#include "HVXAgent/relaytest/peers/HVXInvitationPeerResults.h"

#include <any>
#include <cstdlib>
#include <memory>
#include <vector>

#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "HVXAgent/relaytest/peers/HVXConferencePeerMaps.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/strings/VZIDs.h"

namespace hvx::relaytest {

namespace {

const hvx::LogHandle kPeerResultsInvitationLog = hvx::LogHandle(hvx::LogFamily::HVX, "Invitation");
const hvx::LogHandle kPeerResultsDeliveryLog = hvx::LogHandle(hvx::LogFamily::HVX, "PXMessageDelivery");
const hvx::LogHandle kPeerResultsVQLog = hvx::LogHandle(hvx::LogFamily::HVX, "VQ");

// The status of a peer entry as a number: none when it cannot be read as one.
std::optional<int64_t> peerResultsStatus(const hvx::ValueDictionary& entry) {
  // A missing status is 0, so an entry without one counts as reached. The readers below are tried
  // in turn and the first that fits decides.
  const hvx::Value* status = entry.find("status");
  if (!status) return 0;
  if (std::optional<int64_t> number = status->int64Value()) return number;
  if (status->uint64Value()) return 1;  // above the signed range: not 0
  // A fraction is not cut to 0: 0.5 gives 1 and the peer is skipped, while 0.0 gives 0.
  if (std::optional<double> real = status->doubleValue()) return *real == 0 ? 0 : 1;
  if (std::optional<bool> flag = status->boolValue()) return *flag ? 1 : 0;
  // Text such as "12abc" gives 12; text with no leading number gives 0, the same as a reached
  // peer.
  if (const std::string* text = status->stringValue()) return std::strtoll(text->c_str(), nullptr, 10);
  return std::nullopt;
}

std::optional<std::string> peerResultsText(const hvx::ValueDictionary& entry, std::string_view key) {
  const hvx::Value* value = entry.find(key);
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string> peerResultsTarget(const HVXBaseMessage& message) {
  if (!message.userInfo()) return std::nullopt;
  auto found = message.userInfo()->find("ID");
  if (found == message.userInfo()->end()) return std::nullopt;
  // The pointer form of any_cast gives null for another type instead of throwing, and only an
  // exact std::string matches, not a C string.
  if (const std::string* text = std::any_cast<std::string>(&found->second)) return *text;
  return std::nullopt;
}

}  // namespace

bool HVXInvitationProcessPeers(HVXDInvitationSession& session, const std::optional<hvx::Value>& peers,
                               const std::optional<std::string>& conferenceID,
                               const std::optional<std::string>& targetID) {
  const hvx::Value::Array* list = peers ? peers->arrayValue() : nullptr;
  if (!list || list->empty() || !conferenceID || conferenceID->empty()) return false;
  HVXConferencePeerMaps* maps = session.conferencePeerMaps();
  // Must come before the loop, which sets alternate display IDs on the stored list. The optional
  // built for this call holds its own copy, so moving entries inside the maps does not disturb the
  // walk over *list.
  if (maps) maps->setPeerInfoPeersConferenceID(session.uniqueID(), *list, conferenceID);
  const std::string target = targetID.value_or("");
  QLLog(kPeerResultsInvitationLog, "  Processing peers: %@ for conferenceID: %@ and targetID: %@",
        HVXConferencePeerListLogDescription(*list), HVXInvitationConferenceLogDescription(*conferenceID),
        QLTruncatedLoggingStringForString(target));
  QLLog(kPeerResultsDeliveryLog, "Processing peers: %@", HVXConferencePeerListLogDescription(*list));
  bool reached = false;
  for (const hvx::Value& item : *list) {
    const hvx::ValueDictionary* entry = item.dictionaryValue();
    if (!entry) {
      QLWarn(kPeerResultsInvitationLog, "  Skipping a peer entry that is not a dictionary");
      continue;
    }
    const std::optional<std::string> peerID = peerResultsText(*entry, "id");
    const std::string canonical = hvx::_stripVZIDPrefix(peerResultsText(*entry, "canonical-id").value_or(""));
    const std::optional<int64_t> status = peerResultsStatus(*entry);
    // An optional without a value also differs from 0, so an unreadable status is skipped here
    // along with the non-zero ones.
    if (status != 0) {
      QLLog(kPeerResultsInvitationLog, "  Skipping (non-0 status)   peerID: %@    status code: %@  canonical id: %@",
            peerID.value_or(""), status ? std::to_string(*status) : std::string("unreadable"),
            QLTruncatedLoggingStringForString(canonical));
      continue;
    }
    // Passes targetID itself, not target, so a missing invited ID stays missing instead of
    // becoming empty text.
    if (maps)
      maps->setAlternateDisplayIDDisplayIDForPeerIDConferenceID(session.uniqueID(), targetID, peerID, conferenceID);
    QLLog(kPeerResultsInvitationLog, "     Peer: %@    Canonical: %@   Old: %@   New: %@",
          QLTruncatedLoggingStringForString(canonical), peerID.value_or(""), QLTruncatedLoggingStringForString(target),
          QLTruncatedLoggingStringForString(canonical));
    // Decides only the log wording; the peer counts as reached either way.
    if (target == canonical) {
      QLAlwaysLog(kPeerResultsVQLog, "Peer ID did not change: %@", QLTruncatedLoggingStringForString(target));
    } else {
      QLAlwaysLog(kPeerResultsVQLog, "Peer ID was mapped from: %@ to: %@", QLTruncatedLoggingStringForString(target),
                  QLTruncatedLoggingStringForString(canonical));
    }
    reached = true;
  }
  return reached;
}

void HVXInvitationFixQueuedCancelPeers(HVXDInvitationSession& session, PXMessageDelivery& messageDelivery,
                                       const std::optional<std::string>& conferenceID) {
  HVXConferencePeerMaps* maps = session.conferencePeerMaps();
  for (const std::shared_ptr<HVXBaseMessage>& message : messageDelivery.unsentMessages()) {
    if (!message) continue;
    const std::optional<std::string> target = peerResultsTarget(*message);
    QLLog(kPeerResultsInvitationLog, "  Found queued message: %@  with ID: %@", message->description(),
          QLTruncatedLoggingStringForString(target.value_or("")));
    std::shared_ptr<HVXCancelMessage> cancel = std::dynamic_pointer_cast<HVXCancelMessage>(message);
    // The order matters: token and conference ID are tested before the comparison dereferences
    // them. The token's hex must equal the conference ID as exact text, and a cancel that already
    // has peers keeps them.
    if (!cancel || (cancel->peers() && !cancel->peers()->empty()) || !cancel->sessionToken() || !conferenceID ||
        HVXInvitationHexStringFromData(*cancel->sessionToken()) != *conferenceID) {
      continue;
    }
    std::optional<hvx::Value::Array> fixed = maps ? maps->peerInfoForDisplayIDDisplayIDConferenceIDSkippingPairs(
                                                        session.uniqueID(), target, conferenceID, std::nullopt)
                                                  : std::nullopt;
    QLLog(kPeerResultsInvitationLog, "  Fixing peers for ID: %@ => %@",
          QLTruncatedLoggingStringForString(target.value_or("")),
          fixed ? HVXConferencePeerListLogDescription(*fixed) : std::string("none"));
    // Runs even when nothing was found, which turns an empty list into none. The move comes last
    // because the log line above still reads the list.
    cancel->setPeers(std::move(fixed));
  }
}

}  // namespace hvx::relaytest
