// The link's local and remote candidate lists and the check pairs made from them.
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/log/QLLog.h"

namespace {

// Keeps the two candidate lists free of duplicates and crosses a new candidate with the opposite
// list. Callers add a candidate first and build its check pairs only if the add succeeded; each
// new pair is stored and its check is started at once.
constexpr hvx::LogHandle kGlobalLinkCandidatesLog = OSLogHandleForTransportCategory("GL");

}  // namespace

namespace hvx::globallink {

// True only if the list grew; null, link-local and already known candidates give false.
bool HVXGlobalLink::_addCandidateIsRemoteCandidate(const std::shared_ptr<HVXStunCandidate>& candidate, bool isRemote) {
  if (!candidate || candidate->isLinkLocalStunCandidate()) return false;
  std::vector<std::shared_ptr<HVXStunCandidate>>& list = isRemote ? remoteCandidateList_ : localCandidateList_;
  for (const std::shared_ptr<HVXStunCandidate>& known : list) {
    if (known->isEqual(*candidate)) return false;
  }
  list.push_back(candidate);
  QLLog(kGlobalLinkCandidatesLog, "add %s candidate %s.", isRemote ? "remote" : "local",
        candidate->description().c_str());
  return true;
}

void HVXGlobalLink::_addStunCheckPairIsRemoteCandidate(const std::shared_ptr<HVXStunCandidate>& candidate,
                                                       bool isRemote) {
  // A copy, so the loop does not depend on the member list staying unchanged while checks are
  // started.
  const std::vector<std::shared_ptr<HVXStunCandidate>> others = isRemote ? localCandidateList_ : remoteCandidateList_;
  for (const std::shared_ptr<HVXStunCandidate>& other : others) {
    if (!other->isCompatibleWithStunCandidate(*candidate)) continue;
    const std::shared_ptr<HVXStunCandidate>& local = isRemote ? other : candidate;
    const std::shared_ptr<HVXStunCandidate>& remote = isRemote ? candidate : other;
    auto pair = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(local, remote, cbuuid_);
    const std::string token = pair->candidatePairToken();
    if (!local->hasNATIPv4Address() && remote->hasNATIPv4External()) {
      QLLog(kGlobalLinkCandidatesLog, "skip stun check pair %s.", token.c_str());
      continue;
    }
    // An existing pair keeps its state and its running series.
    if (tokenToStunCheckPairs_.count(token)) continue;
    // Must come before _startStunCheck, which finds the pair by this token.
    tokenToStunCheckPairs_[token] = pair;
    QLLog(kGlobalLinkCandidatesLog, "add stun check pair %s.", token.c_str());
    _startStunCheck(token);
  }
}

}  // namespace hvx::globallink
