/*
 * Builds and tears down tunnel flows, and carries a service's traffic counters from a flow that
 * ends to the next one that starts. The counters move through a process-wide table keyed by
 * service name: the destructor adds a flow's counts to the service's entry, and the constructor
 * takes that entry out again. The three factories share one private constructor and differ in
 * whether they pass an identity and make key material. Table access goes through one mutex,
 * because flows may end on a different thread from the one that reads the statistics. The text
 * helpers at the end feed logs and the error a destroyed flow reports.
 */
#include "HVXAgent/tunnel/HVXGenericConnection.h"

#include <openssl/crypto.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/LogFormatter.h"
#include "platform/log/QLLog.h"
#include "platform/tcp/TcpSocketState.h"

namespace {

constexpr hvx::LogHandle kGenericConnectionLog = OSLogHandleForTransportCategory("GenericConnection");
constexpr int64_t kGenericConnectionCleanupCode = 5101;

// One-shot switch: the factory that makes key material reads and clears it in a single atomic
// step, so one setting fails exactly one attempt.
std::atomic<bool> gGenericConnectionFailKeyMaterial{false};

// A function-local static is built on first use, so the lock exists however early the first flow
// is made.
std::mutex& genericConnectionRetiredLock() {
  static std::mutex lock;
  return lock;
}

// Created when first needed and discarded when it empties; guarded by the lock above.
std::unique_ptr<std::map<std::string, HVXServiceStatistics>>& genericConnectionRetiredTable() {
  static std::unique_ptr<std::map<std::string, HVXServiceStatistics>> table;
  return table;
}

}  // namespace

// Returns a copy made under the lock, so the caller can keep it while other threads change or
// discard the table.
std::optional<HVXServiceStatistics> HVXRetiredServiceStatisticsForService(const std::string& service) {
  std::lock_guard<std::mutex> guard(genericConnectionRetiredLock());
  auto& table = genericConnectionRetiredTable();
  if (!table) return std::nullopt;
  auto it = table->find(service);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

void HVXRetiredServiceStatisticsClear() {
  std::lock_guard<std::mutex> guard(genericConnectionRetiredLock());
  genericConnectionRetiredTable().reset();
}

std::map<std::string, HVXServiceStatistics> HVXRetiredServiceStatisticsCopy() {
  std::lock_guard<std::mutex> guard(genericConnectionRetiredLock());
  auto& table = genericConnectionRetiredTable();
  return table ? *table : std::map<std::string, HVXServiceStatistics>{};
}

void HVXRetiredServiceStatisticsZero() {
  std::lock_guard<std::mutex> guard(genericConnectionRetiredLock());
  auto& table = genericConnectionRetiredTable();
  if (!table) return;
  for (auto& entry : *table) entry.second = HVXServiceStatistics{};
}

void HVXGenericConnection::failNextKeyMaterialForTesting() { gGenericConnectionFailKeyMaterial = true; }

// Takes over the service's retired counts by moving them, not copying. Say the entry holds 10
// packets sent: this flow starts at 10, sends 5 and later retires 15 into a new entry. Had the old
// entry stayed, the total would come to 25. A second flow of the same service, started while this
// one lives, finds no entry and keeps its zero counters.
HVXGenericConnection::HVXGenericConnection(std::shared_ptr<const HVXGenericConnectionID> connectionID,
                                           int32_t protocol)
    : localConnectionGUID_(StringGUID()),
      connectionID_(std::move(connectionID)),
      protocol_(protocol),
      creationTime_(HVXMonotonicTimeGetSeconds()),
      compressionInfo_(std::make_unique<HVXHCInfo>()) {
  // The member is tested, not the parameter, which has been moved from by now. A control channel
  // has no identity and so leaves the table alone.
  if (!connectionID_) return;
  std::lock_guard<std::mutex> guard(genericConnectionRetiredLock());
  auto& table = genericConnectionRetiredTable();
  if (!table) return;
  auto it = table->find(connectionID_->service());
  if (it == table->end()) return;
  packetsSent = it->second.packetsSent;
  packetsReceived = it->second.packetsReceived;
  bytesSent = it->second.bytesSent;
  bytesReceived = it->second.bytesReceived;
  // Erasing invalidates the iterator, so the four counters have to be read before this.
  table->erase(it);
  if (table->empty()) table.reset();
}

std::shared_ptr<HVXGenericConnection> HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(
    std::shared_ptr<const HVXGenericConnectionID> connectionID, int32_t protocol, bool isCloudEnabled) {
  std::shared_ptr<HVXGenericConnection> flow(new HVXGenericConnection(std::move(connectionID), protocol));
  flow->isCloudEnabled = isCloudEnabled;
  return flow;
}

std::shared_ptr<HVXGenericConnection> HVXGenericConnection::initWithConnectionIDProtocolKeyMaterialLengthIsCloudEnabled(
    std::shared_ptr<const HVXGenericConnectionID> connectionID, int32_t protocol, int32_t keyMaterialLength,
    bool isCloudEnabled) {
  // Must come before the cast to size_t, where a negative length would turn into a huge
  // allocation.
  if (keyMaterialLength <= 0) return nullptr;
  std::vector<uint8_t> material(static_cast<size_t>(keyMaterialLength));
  // When the test switch is set, the short circuit skips the random generator and takes the same
  // failure path. RAND_priv_bytes reports success with 1 alone; any other result leaves the buffer
  // unusable as key material.
  if (gGenericConnectionFailKeyMaterial.exchange(false) ||
      RAND_priv_bytes(material.data(), keyMaterialLength) != 1) {
    QLWarn(kGenericConnectionLog, "no secure random key material (%d bytes): no flow", keyMaterialLength);
    return nullptr;
  }
  // Created only once the material exists, so a failed attempt never takes the service's entry out
  // of the retired table. Plain new is used because make_shared cannot reach the private
  // constructor.
  std::shared_ptr<HVXGenericConnection> flow(new HVXGenericConnection(std::move(connectionID), protocol));
  flow->localKeyMaterial_ = std::move(material);
  flow->isCloudEnabled = isCloudEnabled;
  return flow;
}

std::shared_ptr<HVXGenericConnection> HVXGenericConnection::initWithAddressPairProtocol(
    const HVXSockAddrWrapperPair& addressPair, int32_t protocol) {
  // The null identity makes both constructor and destructor skip the retired statistics.
  std::shared_ptr<HVXGenericConnection> flow(new HVXGenericConnection(nullptr, protocol));
  flow->addressPair = addressPair;
  flow->isCloudEnabled = true;
  flow->isControlChannel = true;
  return flow;
}

// The order matters: the pending completion's error text comes from description(), which reads the
// sockets and the compression record, so both are released after it.
HVXGenericConnection::~HVXGenericConnection() {
  if (connectionID_) {
    std::lock_guard<std::mutex> guard(genericConnectionRetiredLock());
    auto& table = genericConnectionRetiredTable();
    if (!table) table = std::make_unique<std::map<std::string, HVXServiceStatistics>>();
    // Indexing creates a zeroed entry when the service has none. Counts are added rather than
    // assigned because several flows of one service can end before a new one starts: 15 and then 5
    // packets leave 20.
    HVXServiceStatistics& entry = (*table)[connectionID_->service()];
    entry.packetsSent += packetsSent;
    entry.packetsReceived += packetsReceived;
    entry.bytesSent += bytesSent;
    entry.bytesReceived += bytesReceived;
  }
  if (!localKeyMaterial_.empty()) {
    // clear() alone would leave the bytes in freed memory, and an ordinary memset could be
    // optimised away; OPENSSL_cleanse is made not to be.
    OPENSSL_cleanse(localKeyMaterial_.data(), localKeyMaterial_.size());
    localKeyMaterial_.clear();
  }
  // Releasing ciphers that were never made is harmless, so every flow releases them.
  HVXSRTPDestroy(&encryptionState_);
  if (openSocketCompletionHandler_) {
    // The completion runs later on its queue, when this flow is gone, so the closure owns the
    // handler and the error and must not capture this. Moving the handler out also ensures it is
    // called once.
    auto completion = std::make_shared<OpenSocketCompletion>(std::move(openSocketCompletionHandler_));
    HVXError error(kHVXUTunErrorDomain, kGenericConnectionCleanupCode,
                   hvx::ValueDictionary{{kHVXErrorDescriptionKey, hvx::formatLog("Cleanup: %@", description())}});
    completionQueue().async([completion, error] { (*completion)(std::nullopt, 0, std::nullopt, 0, -1, error); });
  }
  // Each field that is not -1 is closed separately, so no two of them may hold the same descriptor
  // number.
  for (int fd : {sd, sdCopy, sdOriginal}) {
    if (fd != -1) ::close(fd);
  }
  // The record's own destructor invalidates again, which does nothing once both contexts are null.
  compressionInfo_->invalidate();
}

// Each set bit adds its word with a trailing space, so flags 0x05 give "( opened control-sent )"
// and no flags give "( )".
std::string HVXGenericConnection::flagsString() const {
  auto word = [this](int32_t bit, const char* text) { return (stateFlags & bit) ? text : ""; };
  return hvx::formatLog("( %s%s%s%s%s%s)", word(kHVXConnectionOpened, "opened "),
                        word(kHVXConnectionHandlerCalled, "handler-called "),
                        word(kHVXConnectionControlSent, "control-sent "),
                        word(kHVXConnectionControlReceived, "control-received "),
                        word(kHVXConnectionResetSent, "reset-sent "), word(kHVXConnectionResetReceived, "reset-received "));
}

std::string HVXGenericConnection::description() const {
  std::string flags = flagsString();
  // The two packet bits are not among the words in the parentheses, so they are appended after
  // them.
  if (stateFlags & kHVXConnectionSentPacket) flags += " sent-pkt";
  if (stateFlags & kHVXConnectionReceivedPacket) flags += " received-pkt";
  if (encryptionEnabled) flags += " encryption-enabled";
  std::string text = hvx::formatLog(
      "HVXGenericConnection[%@] %@ ports %@ local %@ remote %@ client %@ proto %d sd %d/%d/%d error %@ "
      "compression %lld cids %u/%u created %.3f",
      connectionID_ ? connectionID_->description() : std::string("control channel"), flags,
      addressPair ? addressPair->shortDescription() : std::string("-"), localConnectionGUID_, remoteConnectionGUID,
      clientID, protocol_, sd, sdCopy, sdOriginal, connectError ? connectError->description() : std::string("none"),
      static_cast<long long>(compressionState), static_cast<unsigned>(compressionInfo_->localCID),
      static_cast<unsigned>(compressionInfo_->remoteCID), creationTime_);
  // A TCP flow's socket as the kernel sees it now.
  if (protocol_ == IPPROTO_TCP) {
    // Prefers the copy, then the original, then sd, taking the first that is not -1. The kernel's
    // details are appended only if the query returns some.
    const int socket = sdCopy != -1 ? sdCopy : sdOriginal != -1 ? sdOriginal : sd;
    if (std::optional<platform::TcpSocketInfo> info = platform::tcpSocketInfo(socket)) text += " " + info->description();
  }
  return text;
}
