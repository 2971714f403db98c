/*
 * Builds and tears down a relay-test session and keeps its per-conference records in three small
 * oldest-first lists. The factory fills in the identity fields and the delivery completion block,
 * and the bookkeeping methods then add or look up entries by conference key, trimming a list
 * whenever it grows. Peer maps, push token and message delivery are not held here: each use locks
 * the weak registry pointer and falls back to null, none or false when the registry is gone. The
 * current conference ID steers the trimming, so it has to be up to date before entries are added.
 */
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"

#include <algorithm>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "HVXAgent/relaytest/registry/HVXInvitationSessionRegistry.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/serverbag/HVXServerBag.h"

namespace hvx::relaytest {

namespace {

const hvx::LogHandle kInvitationSessionLog = hvx::LogHandle(hvx::LogFamily::HVX, "Invitation");

// Keeps an oldest-first list of conferences at `cap` entries: beyond it the oldest entry that
// is not `current` goes; its key is returned for each one that went.
template <typename List, typename KeyOf>
std::vector<std::string> invitationSessionEvictOldest(List& list, size_t cap, const std::string& current, KeyOf keyOf) {
  // The callers add one entry at a time, so normally at most one goes: with a cap of 21, a 22nd
  // entry pushes out the first, or the second when the first is the current conference.
  std::vector<std::string> evicted;
  while (list.size() > cap) {
    auto victim = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return keyOf(entry) != current; });
    // Happens when every entry left has the current key; the list then stays above the cap, and
    // without this exit the erase would get the end iterator.
    if (victim == list.end()) break;
    // The key is copied out before the erase, which destroys the entry it refers to.
    evicted.push_back(keyOf(*victim));
    list.erase(victim);
  }
  return evicted;
}

}  // namespace

std::string HVXInvitationProvisionalConferenceID() { return "ConferenceID:" + StringGUID(); }

std::shared_ptr<HVXDInvitationSession> HVXDInvitationSession::initWithAccountDestinationsTransportTypeUniqueID(
    const std::optional<std::string>& conferenceIDKey, std::vector<std::string> destinations, int64_t transportType,
    std::string uniqueID, std::weak_ptr<HVXInvitationSessionRegistry> registry) {
  (void)transportType;  // the relay test has one transport
  QLLog(kInvitationSessionLog, "Initialize HVXDInvitationSession with accountID (%@) ...",
        conferenceIDKey.value_or(""));
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<HVXDInvitationSession> session(new HVXDInvitationSession());
  session->uniqueID_ = std::move(uniqueID);
  session->conferenceID_ =
      conferenceIDKey && !conferenceIDKey->empty() ? *conferenceIDKey : HVXInvitationProvisionalConferenceID();
  session->destinations_ = std::move(destinations);
  session->registry_ = std::move(registry);
  // Needs the shared owner to exist already, so it can't move into the constructor. The parameter
  // is a weak pointer, so storing the block in the session makes no ownership cycle.
  session->completionBlock_ = deliveryCompletionBlockForSession(session);
  QLLog(kInvitationSessionLog, "Priming Pellux Server bag");
  (void)HVXServerBag::sharedInstanceForBagType(0);
  QLLog(kInvitationSessionLog, "...done");
  QLLog(kInvitationSessionLog, "Initialize HVXDInvitationSession done ...");
  return session;
}

HVXDInvitationSession::~HVXDInvitationSession() {
  QLLog(kInvitationSessionLog, "=== Dealloc HVXDInvitationSession %@ ===", description());
  // The peer maps are a member of the registry, so once it is gone there is nothing left to purge.
  if (std::shared_ptr<HVXInvitationSessionRegistry> registry = registry_.lock())
    registry->peerMaps().purgeMap(uniqueID_);
}

std::string HVXDInvitationSession::description() const {
  return "HVXDInvitationSession " + QLTruncatedLoggingStringForString(conferenceID_);
}

HVXConferencePeerMaps* HVXDInvitationSession::conferencePeerMaps() const {
  std::shared_ptr<HVXInvitationSessionRegistry> registry = registry_.lock();
  // The pointer leads into the registry, and the lock taken here ends on return. Use it at once
  // and don't store it: it is valid only while something else keeps the registry alive.
  return registry ? &registry->peerMaps() : nullptr;
}

std::optional<hvx::Data> HVXDInvitationSession::pushToken() const {
  std::shared_ptr<HVXInvitationSessionRegistry> registry = registry_.lock();
  return registry ? registry->pushToken() : std::nullopt;
}

std::optional<std::string> HVXDInvitationSession::topicForCallType(int64_t callType) {
  std::optional<std::string> topic;
  switch (callType) {
    case 0:
      topic = std::string(kHVXInvitationVideoTopic);
      break;
    case 1:
      topic = std::string(kHVXInvitationAudioTopic);
      break;
    case 2:
      topic = std::string(kHVXInvitationScreenSharingTopic);
      break;
    default:
      break;
  }
  if (!topic) {
    QLWarn(kInvitationSessionLog, " ** No topic!");
    return std::nullopt;
  }
  QLLog(kInvitationSessionLog, "  =>  Returning topic: %@", *topic);
  return topic;
}

// ---- per-conference bookkeeping ----

void HVXDInvitationSession::_setConferenceIDMapForToken(const std::optional<std::string>& conferenceID,
                                                        const std::optional<hvx::Data>& sessionToken) {
  // With either value missing, the purge timer is left alone too.
  if (!conferenceID || !sessionToken) return;
  auto found = std::find_if(conferenceIDMap_.begin(), conferenceIDMap_.end(),
                            [&](const auto& entry) { return entry.first == *conferenceID; });
  if (found != conferenceIDMap_.end()) {
    // Overwriting in place keeps the entry's position, so a refreshed token does not make its
    // conference younger for eviction.
    found->second = *sessionToken;
  } else {
    conferenceIDMap_.emplace_back(*conferenceID, *sessionToken);
    // A conference that leaves the token map takes its call type along.
    for (const std::string& evicted :
         invitationSessionEvictOldest(conferenceIDMap_, kMaxConferenceEntriesBeforeEviction + 1, conferenceID_,
                                      [](const auto& entry) -> const std::string& { return entry.first; })) {
      std::erase_if(callTypeMap_, [&](const auto& entry) { return entry.first == evicted; });
    }
  }
  // Reached for a replaced token as well as for a new one.
  if (std::shared_ptr<HVXInvitationSessionRegistry> registry = registry_.lock()) registry->peerMaps().setPurgeTimer();
}

std::optional<hvx::Data> HVXDInvitationSession::_mappedSessionTokenForConferenceID(
    const std::string& conferenceID) const {
  for (const auto& entry : conferenceIDMap_) {
    if (entry.first == conferenceID) return entry.second;
  }
  return std::nullopt;
}

void HVXDInvitationSession::_setCallTypeForConferenceID(int64_t callType,
                                                        const std::optional<std::string>& conferenceID) {
  if (!conferenceID) return;
  auto found = std::find_if(callTypeMap_.begin(), callTypeMap_.end(),
                            [&](const auto& entry) { return entry.first == *conferenceID; });
  if (found != callTypeMap_.end()) {
    // As with tokens, a changed call type keeps its age.
    found->second = callType;
    return;
  }
  callTypeMap_.emplace_back(*conferenceID, callType);
  // The evicted keys are ignored: losing a call type leaves the conference's token mapped, whereas
  // losing the token drops both.
  invitationSessionEvictOldest(callTypeMap_, kMaxConferenceEntriesBeforeEviction + 1, conferenceID_,
                               [](const auto& entry) -> const std::string& { return entry.first; });
}

int64_t HVXDInvitationSession::_callTypeForConferenceID(const std::string& conferenceID) const {
  for (const auto& entry : callTypeMap_) {
    if (entry.first == conferenceID) return entry.second;
  }
  // An unknown conference reads as 0, which topicForCallType maps to the video topic, so callers
  // can't tell the two apart.
  return 0;
}

void HVXDInvitationSession::_setInitiatedConference(const std::optional<std::string>& conferenceID) {
  if (!conferenceID) return;
  // Added without a search, so a conference initiated twice takes two of the places. Repeats of
  // the current conference are not evicted.
  initiatedConferences_.push_back(*conferenceID);
  invitationSessionEvictOldest(initiatedConferences_, kMaxConferenceEntriesBeforeEviction + 1, conferenceID_,
                               [](const std::string& entry) -> const std::string& { return entry; });
}

bool HVXDInvitationSession::_hasOutgoingInvitationInFlight() const {
  std::shared_ptr<HVXInvitationSessionRegistry> registry = registry_.lock();
  std::shared_ptr<PXMessageDelivery> delivery = registry ? registry->messageDelivery() : nullptr;
  if (!delivery) return false;
  // The message being sent is tested apart from the held ones; with no current message the cast
  // simply yields null.
  if (std::dynamic_pointer_cast<HVXInitiateMessage>(delivery->currentMessage())) return true;
  for (const std::shared_ptr<HVXBaseMessage>& message : delivery->allMessages()) {
    if (std::dynamic_pointer_cast<HVXInitiateMessage>(message)) return true;
  }
  return false;
}

}  // namespace hvx::relaytest
