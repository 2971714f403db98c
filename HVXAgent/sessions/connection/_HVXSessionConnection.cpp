#include "HVXAgent/sessions/connection/_HVXSessionConnection.h"

#include <cstdio>
#include <mutex>

#include "HVXAgent/sessions/connection/SessionConnectionArchive.h"
#include "platform/crypto/CertificateNames.h"
#include "platform/foundation/QLTimeOfDay.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/push/VPSConnection.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx {

namespace {

constexpr hvx::LogHandle kSessionConnectionLog = OSLogHandleForHVXCategory("HVXSessionConnection");

// The engine's names, resolved once per process (until a test forgets them).
struct SessionConnectionEngineNames {
  // A null class or an empty key means the lookup failed; the code that uses it then goes without
  // that engine, value or blob.
  std::shared_ptr<ConfluoClass> confluo;
  std::shared_ptr<VQCapabilitiesClass> capabilities;
  std::optional<std::string> errorKey, callIDKey, connTypeKey, localCellKey, remoteCellKey;
  std::optional<std::string> connectionBlobKey, skeBlobKey, callInfoBlobKey;
};

// Guards the two flags and the names below, which all connections in the process share.
std::mutex gSessionConnectionNamesMutex;
bool gSessionConnectionNamesResolved = false;
bool gSessionConnectionInviteKeysResolved = false;
SessionConnectionEngineNames gSessionConnectionNames;

// The symbol names a function that returns the key, not the key itself, so it has to be called.
// The text is copied into a string, so the result does not depend on how long the engine keeps its
// buffer.
std::optional<std::string> sessionConnectionKey(std::string_view symbol) {
  const hvx::WeakLinkedFunction function = QLWeakLinkSymbol(symbol, kLudrixServicesLibraryName);
  if (!function) return std::nullopt;
  const char* key = reinterpret_cast<ConfluoKeyFunction>(function)();
  if (!key) return std::nullopt;
  return std::string(key);
}

// Returns a copy made under the lock, so a caller can go on using its names while another thread
// resolves or resets the shared ones.
SessionConnectionEngineNames sessionConnectionNames(bool withInviteKeys) {
  std::lock_guard lock(gSessionConnectionNamesMutex);
  SessionConnectionEngineNames& names = gSessionConnectionNames;
  if (!gSessionConnectionNamesResolved) {
    // Set before the lookups, so names that fail to resolve are not tried again on later calls;
    // they stay empty until the reset.
    gSessionConnectionNamesResolved = true;
    names.confluo = std::dynamic_pointer_cast<ConfluoClass>(QLWeakLinkClass(kConfluoClassName, kLudrixServicesLibraryName));
    names.capabilities =
        std::dynamic_pointer_cast<VQCapabilitiesClass>(QLWeakLinkClass(kVQCapabilitiesClassName, kLudrixServicesLibraryName));
    names.errorKey = sessionConnectionKey(kLDXDidStartParameterErrorSymbol);
    names.callIDKey = sessionConnectionKey(kLDXDidStartParameterCallIDSymbol);
    names.connTypeKey = sessionConnectionKey(kLDXDidStartParameterConnTypeSymbol);
    names.localCellKey = sessionConnectionKey(kLDXDidStartParameterLocalUseCellSymbol);
    names.remoteCellKey = sessionConnectionKey(kLDXDidStartParameterRemoteUseCellSymbol);
  }
  // The invite keys have their own flag because callers that only need the class or the start keys
  // ask without them; a later call with true still resolves them.
  if (withInviteKeys && !gSessionConnectionInviteKeysResolved) {
    gSessionConnectionInviteKeysResolved = true;
    names.connectionBlobKey = sessionConnectionKey(kConfluoInviteDataConnectionBlobSymbol);
    names.skeBlobKey = sessionConnectionKey(kConfluoInviteDataSKEBlobSymbol);
    names.callInfoBlobKey = sessionConnectionKey(kConfluoInviteDataCallInfoBlobSymbol);
  }
  return names;
}

// Gives one blob of an invite, or none if the dictionary, the key name or the entry is missing or
// the entry is not data. An engine that omits a blob is therefore handled like one whose key could
// not be resolved.
std::optional<hvx::Data> sessionConnectionBlob(const std::optional<hvx::ValueDictionary>& dictionary,
                                               const std::optional<std::string>& key) {
  if (!dictionary || !key) return std::nullopt;
  const hvx::Value* value = dictionary->find(*key);
  if (!value || !value->dataValue()) return std::nullopt;
  return *value->dataValue();
}

// Zero covers an unresolved key, a missing entry and a value held as anything but int64_t, so
// callers can't tell these from a reported zero.
int64_t sessionConnectionNumber(const ConfluoUserInfo& info, const std::optional<std::string>& key) {
  if (!key) return 0;
  auto found = info.find(*key);
  if (found == info.end()) return 0;
  const int64_t* number = std::get_if<int64_t>(&found->second);
  return number ? *number : 0;
}

}  // namespace

// ---- records ----

void _HVXSessionConnectionInfo::_addRemotePacketOutage() { remotePacketOutageTimes_.push_back(QLTimeOfDay()); }

// Counts by pruning: outages older than the interval are erased for good, so a later call with a
// longer interval can't count them again. At time 20 with interval 5, outages at 10, 15 and 19
// give 2, because an age of exactly 5 is kept.
uint32_t _HVXSessionConnectionInfo::_numberOfOutagesSinceInterval(double interval) {
  const double now = QLTimeOfDay();
  std::erase_if(remotePacketOutageTimes_, [now, interval](double time) { return now - time > interval; });
  return static_cast<uint32_t>(remotePacketOutageTimes_.size());
}

// The pointer is formatted on its own first and then passed as a string, since the log format
// takes the object's text through %@.
std::string _HVXSessionConnectionInfo::description() const {
  char address[64];
  std::snprintf(address, sizeof address, "<_HVXSessionConnectionInfo: %p>", static_cast<const void*>(this));
  return hvx::formatLog("%@:state = %d, isFinished = %d, isBeingHandedOff = %d, callID = %d, state = %d, "
                        "inviteNeedsDelivery = %d",
                        std::string(address), state_, isFinished() ? 1 : 0, isBeingHandedOff_ ? 1 : 0,
                        static_cast<uint64_t>(callID_), state_, inviteNeedsDelivery_ ? 1 : 0);
}

std::optional<std::string> HVXCopyPushIdentityCommonName() {
  // The certificate the push server issued for this device's push identity: none before the
  // first welcome.
  std::optional<std::vector<std::string>> names;
  if (std::optional<VPSIdentity> identity = VPSConnection::copyIdentity(); identity && !identity->certificate.empty()) {
    names = hvx::crypto::certificateCopyCommonNames(identity->certificate);
  }
  std::optional<std::string> first;
  if (names && !names->empty()) first = names->front();
  // A push certificate's common name is its token: logged truncated, as every token.
  std::string listed = "(null)";
  if (names) {
    listed = "(";
    for (const std::string& name : *names) {
      listed += (listed.size() > 1 ? ", " : "") + QLTruncatedLoggingStringForString(name);
    }
    listed += ")";
  }
  hvx::logDefault(kSessionConnectionLog, "array_ref = %@", listed);
  hvx::logDefault(kSessionConnectionLog, "firstCommonName = %@",
                  first ? QLTruncatedLoggingStringForString(*first) : std::string("(null)"));
  return first;
}

// ---- the connection ----

std::shared_ptr<_HVXSessionConnection> _HVXSessionConnection::initWithQueue(std::optional<platform::Queue> queue) {
  // Only the engine class is needed here, so the invite keys are left unresolved until the first
  // exchange of blobs.
  const SessionConnectionEngineNames names = sessionConnectionNames(false);
  std::shared_ptr<_HVXSessionConnection> connection(
      new _HVXSessionConnection(queue ? *queue : platform::Queue::serial("com.vexlo.hvx.connection.queue")));
  // If the class was not found, connection_ stays null for the life of the object, and the
  // operations below test for that before they use it.
  if (names.confluo) connection->connection_ = names.confluo->makeConference();
  // Registering as delegate needs a shared pointer to the object, which does not exist inside the
  // constructor; this is why objects are made through this function.
  if (connection->connection_) connection->connection_->setDelegate(connection);
  return connection;
}

_HVXSessionConnection::_HVXSessionConnection(platform::Queue queue) : connectionQueue_(std::move(queue)) {}

// Queued blocks hold a strong reference while they run, so none of them can be using the records
// when this executes. Every record is marked finished and its call stopped, including calls that
// were stopped before.
_HVXSessionConnection::~_HVXSessionConnection() {
  for (const std::shared_ptr<_HVXSessionConnectionInfo>& info : connectionInfos_) {
    info->setState(_HVXSessionConnectionInfo::kStateFinished);
    if (connection_) connection_->stopCallID(info->callID());
  }
  hvx::logDefault(kSessionConnectionLog, "Cleaning up: %@", recordsDescription());
  // Cleared last, after the stops, so the engine is not left with this object as its delegate.
  if (connection_) connection_->setDelegate({});
}

// Clears both flags together with the names, so the next use looks everything up again.
// Connections that already exist keep the engine object they were made with.
void _HVXSessionConnection::resetResolvedEngineForTesting() {
  std::lock_guard lock(gSessionConnectionNamesMutex);
  gSessionConnectionNamesResolved = false;
  gSessionConnectionInviteKeysResolved = false;
  gSessionConnectionNames = SessionConnectionEngineNames{};
}

std::string _HVXSessionConnection::recordsDescription() const {
  std::string text = "(";
  for (const std::shared_ptr<_HVXSessionConnectionInfo>& info : connectionInfos_) {
    // A length above 1 means a record already follows the opening bracket, so a separator is due.
    if (text.size() > 1) text += ", ";
    text += info->description();
  }
  return text + ")";
}

// Zero also stands for having no engine. The engine is asked directly on the calling thread,
// without going through the connection queue.
uint32_t _HVXSessionConnection::natType() const { return connection_ ? connection_->natType() : 0; }

// The record is not in the list yet; the caller has to add it, or later lookups by state or call
// id will not find it. As the function used here returns no name, the "cn" of an archive made from
// the record is written as null.
std::shared_ptr<_HVXSessionConnectionInfo> _HVXSessionConnection::newConnectionInfo() {
  auto info = std::make_shared<_HVXSessionConnectionInfo>();
  info->setLocalCN(HVXCopyPushIdentityCommonName());
  return info;
}

// Compares the pointers, not the call ids. A record that was found in the list and reused is left
// in its place, while a newly made one goes to the end.
void _HVXSessionConnection::appendOnce(const std::shared_ptr<_HVXSessionConnectionInfo>& info) {
  for (const std::shared_ptr<_HVXSessionConnectionInfo>& held : connectionInfos_)
    if (held == info) return;
  connectionInfos_.push_back(info);
}

// The first match in list order wins, so of several records in the same state the oldest is used.
std::shared_ptr<_HVXSessionConnectionInfo> _HVXSessionConnection::connectionInfoWithState(int64_t state) const {
  for (const std::shared_ptr<_HVXSessionConnectionInfo>& info : connectionInfos_)
    if (info->state() == state) return info;
  return nullptr;
}

// A null result is how didStart and didStop recognise an id that belongs to none of this object's
// calls.
std::shared_ptr<_HVXSessionConnectionInfo> _HVXSessionConnection::connectionInfoForCallID(int64_t callID) const {
  for (const std::shared_ptr<_HVXSessionConnectionInfo>& info : connectionInfos_)
    if (static_cast<int64_t>(info->callID()) == callID) return info;
  return nullptr;
}

// Ranks the records in four groups: unfinished and not being handed off, state 0 to 2, unfinished,
// then whichever is last. Within a group the latest record wins. Given call 7 in state 1 being
// handed off, followed by finished call 9 with a state above 2, the first group is empty and the
// second picks 7. An empty list gives 0.
int64_t _HVXSessionConnection::bestCallID() const {
  std::shared_ptr<_HVXSessionConnectionInfo> active, early, unfinished, last;
  for (const std::shared_ptr<_HVXSessionConnectionInfo>& info : connectionInfos_) {
    if (!info->isFinished() && !info->isBeingHandedOff()) active = info;
    if (info->state() >= 0 && info->state() <= 2) early = info;
    if (!info->isFinished()) unfinished = info;
    last = info;
  }
  for (const auto& pick : {active, early, unfinished, last})
    if (pick) return pick->callID();
  return 0;
}

// None tells the engine there is no peer data yet. Call info alone does not count as peer data,
// and a blob is left out when it or its key name is missing, so the dictionary can hold fewer than
// three entries.
std::optional<hvx::ValueDictionary> _HVXSessionConnection::remoteInviteDictionary(
    const _HVXSessionConnectionInfo& info) const {
  if (!info.remoteSKEData() && !info.remoteICEData()) return std::nullopt;
  const SessionConnectionEngineNames names = sessionConnectionNames(true);
  hvx::ValueDictionary dictionary;
  auto put = [&dictionary](const std::optional<std::string>& key, const std::optional<hvx::Data>& value) {
    if (key && value) dictionary.set(*key, hvx::Value(*value));
  };
  put(names.skeBlobKey, info.remoteSKEData());
  put(names.connectionBlobKey, info.remoteICEData());
  put(names.callInfoBlobKey, info.remoteCallInfoData());
  return dictionary;
}

// Without a handler nothing is queued and no call id is used up, since the result would have
// nowhere to go.
void _HVXSessionConnection::createConnectionDataHandler(bool requiresWifi, ConnectionDataHandler handler) {
  if (!handler) return;
  std::weak_ptr<_HVXSessionConnection> weak = weak_from_this();
  connectionQueue_.async([weak, requiresWifi, handler = std::move(handler)]() {
    std::shared_ptr<_HVXSessionConnection> self = weak.lock();
    // If the object or its engine is gone the handler is dropped uncalled, so callers can't count
    // on getting an answer.
    if (!self || !self->connection_) return;
    hvx::logDefault(kSessionConnectionLog, "Creating connection data, requiresWifi: %d", requiresWifi ? 1 : 0);
    // Only a record still in the new state is reused. A second request made while the first is
    // waiting for the engine therefore gets its own record and call id.
    std::shared_ptr<_HVXSessionConnectionInfo> info = self->connectionInfoWithState(_HVXSessionConnectionInfo::kStateNew);
    if (!info) info = self->newConnectionInfo();
    // The id must be in place before the steps below, because the peer name and the invite request
    // are both addressed by it.
    info->setCallID(self->connection_->initializeNewCall());
    info->setState(_HVXSessionConnectionInfo::kStateDataRequested);
    self->appendOnce(info);
    // Has content only if the peer's archive was stored in this record earlier; otherwise the
    // engine makes its invite without knowing the peer.
    const std::optional<hvx::ValueDictionary> remote = self->remoteInviteDictionary(*info);
    if (info->peerCN()) self->connection_->setPeerCNCallID(info->peerCN(), info->callID());
    self->connection_->inviteDictionaryForCallID(
        info->callID(), remote, 0.0,
        [weak, info, handler](const std::optional<hvx::ValueDictionary>& invite, const std::optional<HVXError>& error) {
          // The callback keeps the record alive but not the connection. If the connection is gone
          // when the engine answers, the result is dropped and the handler is not called.
          if (std::shared_ptr<_HVXSessionConnection> owner = weak.lock())
            owner->inviteDictionaryArrived(info, invite, error, handler);
        },
        self->connectionQueue_);
  });
}

// Runs on the connection queue, which was handed to the engine along with the request, so it may
// change the record directly. The blobs are stored and archived even when an error came too, and
// the handler gets both.
void _HVXSessionConnection::inviteDictionaryArrived(const std::shared_ptr<_HVXSessionConnectionInfo>& info,
                                                    const std::optional<hvx::ValueDictionary>& invite,
                                                    const std::optional<HVXError>& error,
                                                    const ConnectionDataHandler& handler) {
  const SessionConnectionEngineNames names = sessionConnectionNames(true);
  std::optional<hvx::Data> connectionBlob = sessionConnectionBlob(invite, names.connectionBlobKey);
  std::optional<hvx::Data> skeBlob = sessionConnectionBlob(invite, names.skeBlobKey);
  std::optional<hvx::Data> callInfoBlob = sessionConnectionBlob(invite, names.callInfoBlobKey);
  // A peer that sent a connection blob without key exchange makes none either.
  const bool peerWithoutKeyExchange = info->remoteICEData() && !info->remoteSKEData();
  // A missing blob is only logged. When the peer sent a connection blob but no key-exchange blob,
  // its absence is expected and the warning is held back.
  if (!skeBlob && !peerWithoutKeyExchange) hvx::logWarning(kSessionConnectionLog, "skeData was nil");
  if (!callInfoBlob && !peerWithoutKeyExchange) hvx::logWarning(kSessionConnectionLog, "callInfoData was nil");
  if (error) hvx::logWarning(kSessionConnectionLog, "Connection data error: %@", error->description());
  info->setLocalSKEData(skeBlob);
  info->setLocalICEData(connectionBlob);
  info->setLocalCallInfoData(callInfoBlob);
  // A failed request ends its call at once, so neither a start nor an incoming archive will pick
  // this record up again.
  if (error) {
    info->setState(_HVXSessionConnectionInfo::kStateFinished);
    connection_->stopCallID(info->callID());
  }
  // Gives none when both the connection and key-exchange blobs are missing. Without an engine
  // error the handler then receives neither an archive nor an error, so it has to check both
  // arguments.
  const std::optional<hvx::Data> archive =
      encodeSessionConnectionArchive(SessionConnectionArchive{connectionBlob, skeBlob, callInfoBlob, info->localCN()});
  platform::Queue::main().async([handler, archive, error]() { handler(archive, error); });
}

// Prefers a record whose local data was already requested, so both halves of the exchange meet in
// one record; then a new one; and only then makes its own. The last case is the peer's data
// arriving before this side has asked for any.
void _HVXSessionConnection::receivedRemoteConnectionData(const hvx::Data& archive) {
  std::weak_ptr<_HVXSessionConnection> weak = weak_from_this();
  connectionQueue_.async([weak, archive]() {
    std::shared_ptr<_HVXSessionConnection> self = weak.lock();
    if (!self) return;
    std::shared_ptr<_HVXSessionConnectionInfo> info =
        self->connectionInfoWithState(_HVXSessionConnectionInfo::kStateDataRequested);
    if (!info) info = self->connectionInfoWithState(_HVXSessionConnectionInfo::kStateNew);
    if (!info) {
      info = self->newConnectionInfo();
      // Added directly without the duplicate check, since the record was made on the line above
      // and can't be in the list.
      self->connectionInfos_.push_back(info);
    }
    // Only a whole archive of the expected kinds is taken; anything else leaves no remote data.
    const std::optional<SessionConnectionArchive> decoded = decodeSessionConnectionArchive(archive);
    if (!decoded) {
      hvx::logWarning(kSessionConnectionLog, "The peer's connection data is not an archive of %u bytes",
                      static_cast<uint64_t>(archive.size()));
      return;
    }
    // All four fields are overwritten, including with unset values, so blobs from an earlier
    // archive are never mixed with those of a later one.
    info->setRemoteSKEData(decoded->skeData);
    info->setRemoteICEData(decoded->connectionData);
    info->setRemoteCallInfoData(decoded->callInfoData);
    info->setPeerCN(decoded->cn);
  });
}

// The returned true only means that the request was queued. Failures found on the queue go to the
// error handler, which is called there and not on the main queue; the outcome of an accepted start
// reaches the delegate through didStart.
bool _HVXSessionConnection::startConnectionAsInitiatorPeerProtocolVersionErrorHandler(bool initiator,
                                                                                     uint32_t peerProtocolVersion,
                                                                                     ErrorHandler errorHandler) {
  std::weak_ptr<_HVXSessionConnection> weak = weak_from_this();
  connectionQueue_.async([weak, initiator, peerProtocolVersion, errorHandler = std::move(errorHandler)]() {
    std::shared_ptr<_HVXSessionConnection> self = weak.lock();
    if (!self || !self->connection_) return;
    // Looks for records in the same order as the receiving side, so it finds the one that received
    // the peer's data.
    std::shared_ptr<_HVXSessionConnectionInfo> info =
        self->connectionInfoWithState(_HVXSessionConnectionInfo::kStateDataRequested);
    if (!info) info = self->connectionInfoWithState(_HVXSessionConnectionInfo::kStateNew);
    if (!info) {
      // The session starts only after connection data was made or received; a start without
      // either is refused through the error handler rather than dropped.
      hvx::logWarning(kSessionConnectionLog, "No call to start");
      if (errorHandler) errorHandler(HVXError(kLDXErrorDomain, kLDXErrorNoSuchCall));
      return;
    }
    // Still none if the peer's archive has not arrived; the start goes ahead and passes that on to
    // the engine.
    const std::optional<hvx::ValueDictionary> remote = self->remoteInviteDictionary(*info);
    // Key exchange and DTLS are requested whatever blobs the peer sent, and video is always off.
    VQCapabilities capabilities;
    capabilities.setIsKeyExchangeEnabled(true);
    capabilities.setIsAudioEnabled(self->connectionEnableAudio_);
    capabilities.setIsVideoEnabled(false);
    capabilities.setIsDTLSEnabled(true);
    QLAlwaysLog("Calling startConnection");
    // Leaving the requested state before the engine is called means that a second queued start
    // can't choose this record again.
    info->setState(_HVXSessionConnectionInfo::kStateStarting);
    if (info->peerCN()) self->connection_->setPeerCNCallID(info->peerCN(), info->callID());
    self->connection_->setPeerProtocolVersionForCallID(enginePeerProtocolVersion(peerProtocolVersion), info->callID());
    std::optional<HVXError> error;
    // The handler is called only for a refusal that comes with an error.
    if (!self->connection_->startConnectionWithCallID(info->callID(), remote, initiator, std::nullopt, false,
                                                      capabilities, &error) &&
        error && errorHandler)
      errorHandler(error);
  });
  return true;
}

// Goes through every record, not just the active call, so calls still being prepared end as well.
// The records stay in the list, which lets didStop recognise the ids when the engine reports the
// stops. True means only that the work was queued.
bool _HVXSessionConnection::stopConnection() {
  std::weak_ptr<_HVXSessionConnection> weak = weak_from_this();
  connectionQueue_.async([weak]() {
    std::shared_ptr<_HVXSessionConnection> self = weak.lock();
    if (!self) return;
    for (const std::shared_ptr<_HVXSessionConnectionInfo>& info : self->connectionInfos_) {
      info->setState(_HVXSessionConnectionInfo::kStateFinished);
      if (self->connection_) self->connection_->stopCallID(info->callID());
    }
  });
  return true;
}

// Sends are queued like the other operations, so data handed over after a start request is looked
// at only once that request has been passed to the engine.
void _HVXSessionConnection::sendData(const std::optional<hvx::Data>& data) {
  std::weak_ptr<_HVXSessionConnection> weak = weak_from_this();
  connectionQueue_.async([weak, data]() {
    std::shared_ptr<_HVXSessionConnection> self = weak.lock();
    if (!self) return;
    if (!self->connection_) {
      hvx::logWarning(kSessionConnectionLog, "No connection, bailing...");
      return;
    }
    // Only an absent value is turned away here; empty data is passed on to the engine.
    if (!data) {
      hvx::logWarning(kSessionConnectionLog, "No data to send, bailing...");
      return;
    }
    // The id is the one didStart last recorded, and is zero until the engine has reported a start.
    self->connection_->sendDataForCallID(*data, static_cast<uint32_t>(self->callID_), false);
  });
}

// ---- the engine's callbacks ----

void _HVXSessionConnection::conferenceDidReceiveDataForCallID(Confluo&, const hvx::Data& data, uint32_t) {
  // Data takes the same two hops as the start and stop reports, connection queue and then main, so
  // if the queues are serial the delegate hears of all three in the order the engine gave them.
  std::weak_ptr<_HVXSessionConnection> weak = weak_from_this();
  connectionQueue_.async([weak, data]() {
    std::shared_ptr<_HVXSessionConnection> self = weak.lock();
    // Saves the hop to the main queue when nobody is listening. The delegate can still go away in
    // between, so it is locked again there before the call.
    if (!self || self->delegate_.expired()) return;
    platform::Queue::main().async([weak, data]() {
      std::shared_ptr<_HVXSessionConnection> owner = weak.lock();
      if (!owner) return;
      if (std::shared_ptr<_HVXSessionConnectionDelegate> delegate = owner->delegate_.lock())
        delegate->connectionReceivedData(owner, data);
    });
  });
}

void _HVXSessionConnection::conferenceDidStartSessionWithUserInfo(Confluo&, bool started,
                                                                 const ConfluoUserInfo& userInfo) {
  // The user info is copied into the block, because the engine's reference need not outlast this
  // callback.
  std::weak_ptr<_HVXSessionConnection> weak = weak_from_this();
  connectionQueue_.async([weak, started, userInfo]() {
    if (std::shared_ptr<_HVXSessionConnection> self = weak.lock()) self->didStart(started, userInfo);
  });
}

// Runs on the connection queue. Copies the engine's report into the atomics that the session reads
// from other threads, then finds the record by call id and moves it to started or finished.
void _HVXSessionConnection::didStart(bool started, const ConfluoUserInfo& userInfo) {
  const SessionConnectionEngineNames names = sessionConnectionNames(false);
  std::optional<HVXError> error;
  // An entry under the error key counts only if it holds an HVXError; with any other type the
  // start is reported without an error.
  if (names.errorKey) {
    auto found = userInfo.find(*names.errorKey);
    if (found != userInfo.end())
      if (const HVXError* given = std::get_if<HVXError>(&found->second)) error = *given;
  }
  callID_ = sessionConnectionNumber(userInfo, names.callIDKey);
  connType_ = sessionConnectionNumber(userInfo, names.connTypeKey);
  localCell_ = sessionConnectionNumber(userInfo, names.localCellKey);
  remoteCell_ = sessionConnectionNumber(userInfo, names.remoteCellKey);
  std::shared_ptr<_HVXSessionConnectionInfo> info = connectionInfoForCallID(callID_);
  // An unknown id stops here, before connectionActive_ changes, and the delegate is not told.
  if (!info) {
    hvx::logWarning(kSessionConnectionLog, "didStartSession returned a callID we do not recognize %d, what we have %@",
                    callID_.load(), recordsDescription());
    return;
  }
  connectionActive_ = started;
  info->setState(started ? _HVXSessionConnectionInfo::kStateStarted : _HVXSessionConnectionInfo::kStateFinished);
  std::weak_ptr<_HVXSessionConnection> weak = weak_from_this();
  // An error that comes with a successful start is dropped, so the delegate gets either true with
  // no error or false with whatever error was given.
  const std::optional<HVXError> reported = started ? std::nullopt : error;
  platform::Queue::main().async([weak, started, reported]() {
    std::shared_ptr<_HVXSessionConnection> owner = weak.lock();
    if (!owner) return;
    if (std::shared_ptr<_HVXSessionConnectionDelegate> delegate = owner->delegate_.lock())
      delegate->connectionDidStartError(owner, started, reported);
  });
}

void _HVXSessionConnection::conferenceDidStopWithCallIDError(Confluo&, uint32_t callID,
                                                            const std::optional<HVXError>& error) {
  std::weak_ptr<_HVXSessionConnection> weak = weak_from_this();
  connectionQueue_.async([weak, callID, error]() {
    if (std::shared_ptr<_HVXSessionConnection> self = weak.lock()) self->didStop(callID, error);
  });
}

void _HVXSessionConnection::didStop(uint32_t callID, const std::optional<HVXError>& error) {
  // The record is needed only to confirm that the call is ours. Calls already finished by
  // stopConnection still pass, since records are never taken out of the list; a foreign id leaves
  // the active flag alone.
  if (!connectionInfoForCallID(callID)) {
    hvx::logWarning(kSessionConnectionLog, "didStopWithCallID returned a callID we do not recognize %d, what we have %@",
                    static_cast<uint64_t>(callID), recordsDescription());
    return;
  }
  connectionActive_ = false;
  std::weak_ptr<_HVXSessionConnection> weak = weak_from_this();
  // Both the connection and its delegate are locked on the main queue just before the call, so one
  // released in the meantime makes this do nothing.
  platform::Queue::main().async([weak, error]() {
    std::shared_ptr<_HVXSessionConnection> owner = weak.lock();
    if (!owner) return;
    if (std::shared_ptr<_HVXSessionConnectionDelegate> delegate = owner->delegate_.lock())
      delegate->connectionDidStopError(owner, error);
  });
}

}  // namespace hvx
