/*
 * Runs a signed X25519 handshake between two identities and then protects messages with
 * AES-256-GCM. A start is answered by a reply and the reply by a confirmation; the initiator is
 * ready on the reply, the responder on the confirmation or on the first message that opens under
 * its pending keys. Each exchange gives one key per direction, from which message keys are derived
 * per sender epoch. The session object draws its epoch at random and numbers its messages from
 * zero. The free functions at the end reject a null session and forward to the class, which
 * serialises packet and message work with one mutex.
 */
#include "platform/crypto/CRNOTRSession.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Cryptone.h"
#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/Hkdf.h"
#include "platform/crypto/KeyAgreement.h"
#include "platform/crypto/PublicKeySignature.h"
#include "platform/crypto/SecretBytes.h"
#include "platform/crypto/SecureRandom.h"

using hvx::crypto::ByteView;
using hvx::crypto::Bytes;

namespace {

constexpr uint8_t kOTRSPacketVersion = 1;
constexpr uint8_t kOTRSTypeStart = 1;
constexpr uint8_t kOTRSTypeReply = 2;
constexpr uint8_t kOTRSTypeConfirm = 3;
constexpr uint8_t kOTRSTypeMessage = 4;
constexpr size_t kOTRSKeyLength = 32;
constexpr size_t kOTRSSignatureLength = 64;
// Start and reply share one layout: version, type, ephemeral key and signature, 2 + 32 + 64 = 98
// bytes.
constexpr size_t kOTRSHandshakeLength = 2 + kOTRSKeyLength + kOTRSSignatureLength;
// The confirmation seals an empty text, so only the tag follows the two leading bytes: 18 in all.
constexpr size_t kOTRSConfirmLength = 2 + hvx::crypto::kAESGCMTagLength;
// Version, type, epoch and counter make 18 bytes; with the tag, the shortest message, an empty
// one, has 34.
constexpr size_t kOTRSMessageHeaderLength = 2 + 8 + 8;
constexpr size_t kOTRSMaxEpochWindows = 16;
constexpr size_t kOTRSWindowBits = 64;
constexpr std::array<uint8_t, 4> kOTRSBlobMagic = {'H', 'O', 'T', 'R'};
constexpr uint8_t kOTRSBlobVersion = 1;

// These numbers are written into serialised sessions, so changing them would change what stored
// blobs mean.
enum class OTRSPhase : uint8_t { idle = 0, sentStart = 1, sentReply = 2, ready = 3 };

// The mutex and the query are function-local statics, built on first use, so they work even when
// called during static initialisation elsewhere.
std::mutex& lockedQueryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<bool(CRNProtClass)>& lockedQuery() {
  static std::function<bool(CRNProtClass)> query;
  return query;
}

// The keys of one completed exchange.
struct OTRSKeys {
  // One key per direction, so the two sides do not share a message key even though both count from
  // zero.
  std::array<uint8_t, kOTRSKeyLength> initiatorToResponder{};
  std::array<uint8_t, kOTRSKeyLength> responderToInitiator{};
  std::array<uint8_t, kOTRSKeyLength> confirm{};
  // The ephemeral keys here are the public halves. They are kept because the confirmation is bound
  // to them, and they are not wiped since they were sent in the clear.
  std::array<uint8_t, kOTRSKeyLength> initiatorEphemeral{};
  std::array<uint8_t, kOTRSKeyLength> responderEphemeral{};
  ~OTRSKeys() {
    std::fill(initiatorToResponder.begin(), initiatorToResponder.end(), 0);
    std::fill(responderToInitiator.begin(), responderToInitiator.end(), 0);
    std::fill(confirm.begin(), confirm.end(), 0);
  }
};

// The messages already opened under one epoch: the highest counter and the 64 below it.
struct OTRSReplayWindow {
  // Tells an unused window from one whose highest counter is 0, which is a valid first message.
  bool any = false;
  uint64_t highest = 0;
  uint64_t bitmap = 0;  // bit i: counter highest - i was opened
  // Left out of the blob because expose() can derive it again from the direction key and the epoch
  // when hasKey is false.
  std::array<uint8_t, kOTRSKeyLength> key{};  // derived, not serialised
  bool hasKey = false;
  uint64_t lastUse = 0;  // for eviction, not serialised
};

// The integers are written high byte first, here and in appendU64(): 0x1234 becomes 0x12, 0x34.
void appendU16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}
void appendU64(Bytes& out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}
// The view must hold at least 8 bytes; nothing is checked here, and the callers pass fixed 8-byte
// pieces.
uint64_t readU64(ByteView bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}
void appendBytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
// Reserved first: g++ 12 at -O3 takes an insert into an empty vector for an overflow.
void appendText(Bytes& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// A strict reader of the serialisation.
class OTRSBlobReader {
 public:
  explicit OTRSBlobReader(ByteView data) : data_(data) {}
  // Every read goes through here. offset_ never passes the end, so the subtraction cannot wrap,
  // and a failed take consumes nothing. The view points into the caller's data and lives only as
  // long as that does.
  bool take(size_t count, ByteView& out) {
    if (data_.size() - offset_ < count) return false;
    out = data_.subspan(offset_, count);
    offset_ += count;
    return true;
  }
  bool byte(uint8_t& out) {
    ByteView view;
    if (!take(1, view)) return false;
    out = view[0];
    return true;
  }
  bool u16(uint16_t& out) {
    ByteView view;
    if (!take(2, view)) return false;
    out = static_cast<uint16_t>((view[0] << 8) | view[1]);
    return true;
  }
  bool u64(uint64_t& out) {
    ByteView view;
    if (!take(8, view)) return false;
    out = readU64(view);
    return true;
  }
  template <size_t N>
  bool array(std::array<uint8_t, N>& out) {
    ByteView view;
    if (!take(N, view)) return false;
    std::copy(view.begin(), view.end(), out.begin());
    return true;
  }
  // Lets restore() reject a blob with bytes left over.
  bool done() const { return offset_ == data_.size(); }

 private:
  ByteView data_;
  size_t offset_ = 0;
};

}  // namespace

class CRNOTRSession {
 public:
  // own is a snapshot with its own key references, so the session can go on signing after the
  // identity is purged. ownIdentity is kept as well because serialise() needs the identity object
  // itself.
  CRNOTRSession(CRNFullIdentity::State own, std::shared_ptr<CRNFullIdentity> ownIdentity,
                std::shared_ptr<CRNPublicIdentity> peer)
      : own_(std::move(own)), ownIdentity_(std::move(ownIdentity)), peer_(std::move(peer)) {}

  // Draws the epoch of this session object's messages. Answers false when randomness fails.
  bool drawEpoch() {
    // Takes no lock: both creating functions call this before anyone else can hold the session.
    std::array<uint8_t, 8> bytes{};
    if (!hvx::crypto::secureRandomFill(bytes)) return false;
    epoch_ = readU64(bytes);
    return true;
  }

  // Builds and signs the whole packet before touching any member, so a failure leaves the running
  // handshake and the buffer as they were.
  int32_t appendStart(Bytes& buffer) {
    std::lock_guard lock(mutex_);
    auto ephemeral = hvx::crypto::generateCurveKey(hvx::crypto::CurveKeyType::x25519);
    if (!ephemeral) return kCRNOTRStatusInternal;
    auto raw = hvx::crypto::rawPrivateKeyBytes(*ephemeral);
    auto pub = hvx::crypto::rawPublicKeyBytes(*ephemeral);
    if (!raw || !pub || raw->size() != kOTRSKeyLength || pub->size() != kOTRSKeyLength) return kCRNOTRStatusInternal;
    Bytes packet = {kOTRSPacketVersion, kOTRSTypeStart};
    appendBytes(packet, *pub);
    // The signed text names both identities, so a start made for one peer does not verify at
    // another.
    auto signature = hvx::crypto::signMessage(own_.signingKey, hvx::crypto::SignatureDigest::none,
                                              startTranscript(*pub, ownPublic(), peer_->publicData()));
    if (!signature || signature->size() != kOTRSSignatureLength) return kCRNOTRStatusInternal;
    appendBytes(packet, *signature);
    // A start replaces any running handshake; the keys of a ready session stay so that what
    // the peer sent before it re-keys still opens.
    ephemeralPrivate_ = std::move(raw).value();
    std::copy(pub->begin(), pub->end(), ownEphemeralPublic_.begin());
    // Gives up a reply this side had sent earlier; a confirmation for it now counts as an
    // unexpected packet.
    pendingKeys_.reset();
    // From here protect() refuses until the new exchange completes, even if keys_ still holds an
    // older one, while expose() goes on using keys_.
    phase_ = OTRSPhase::sentStart;
    appendBytes(buffer, packet);
    return 0;
  }

  int32_t process(ByteView packet, Bytes& buffer) {
    std::lock_guard lock(mutex_);
    // An empty packet is accepted as nothing to do and produces no answer.
    if (packet.empty()) return 0;
    if (packet.size() < 2) return kCRNOTRStatusMalformed;
    // The version is tested before the type, as the type numbers have a meaning only within a
    // known version.
    if (packet[0] != kOTRSPacketVersion) return kCRNOTRStatusUnsupported;
    switch (packet[1]) {
      case kOTRSTypeStart: return processStart(packet, buffer);
      case kOTRSTypeReply: return processReply(packet, buffer);
      case kOTRSTypeConfirm: return processConfirm(packet);
      // Messages belong to expose(); here they are a valid packet in the wrong place.
      case kOTRSTypeMessage: return kCRNOTRStatusUnexpectedPacket;
      default: return kCRNOTRStatusUnsupported;
    }
  }

  bool isReady() const {
    std::lock_guard lock(mutex_);
    return phase_ == OTRSPhase::ready;
  }

  int32_t protect(ByteView message, Bytes& buffer) {
    std::lock_guard lock(mutex_);
    if (phase_ != OTRSPhase::ready || !keys_) return kCRNOTRStatusNotReady;
    // Derived on first use and kept while keys_ and epoch_ stay the same; each place that replaces
    // keys_ clears hasSendKey_.
    if (!hasSendKey_) {
      auto key = messageKey(initiator_ ? keys_->initiatorToResponder : keys_->responderToInitiator, epoch_);
      if (!key) return kCRNOTRStatusInternal;
      sendKey_ = *key;
      hasSendKey_ = true;
    }
    // The header travels in the clear because the receiver needs epoch and counter to find the key
    // and nonce. Passing it as associated data makes any change to it fail authentication.
    Bytes header = {kOTRSPacketVersion, kOTRSTypeMessage};
    appendU64(header, epoch_);
    appendU64(header, counter_);
    auto sealed = hvx::crypto::aesGCMSeal(sendKey_, nonceFor(counter_), header, message);
    if (!sealed) return sealed.error() == hvx::crypto::CryptoError::invalidLength ? kCRNOTRStatusParam
                                                                                    : kCRNOTRStatusInternal;
    // Counts only after a successful seal, and must count after every one: sealing twice with the
    // same counter would repeat a nonce under the same key.
    ++counter_;
    appendBytes(buffer, header);
    appendBytes(buffer, *sealed);
    return 0;
  }

  int32_t expose(ByteView message, Bytes& buffer) {
    std::lock_guard lock(mutex_);
    if (message.size() < 2) return kCRNOTRStatusMalformed;
    if (message[0] != kOTRSPacketVersion) return kCRNOTRStatusUnsupported;
    if (message[1] != kOTRSTypeMessage) return kCRNOTRStatusUnexpectedPacket;
    // 18 bytes of header and 16 of tag, so anything under 34 cannot be a message. The fixed
    // offsets below rely on this check.
    if (message.size() < kOTRSMessageHeaderLength + hvx::crypto::kAESGCMTagLength) return kCRNOTRStatusMalformed;
    // Messages of the peer open under the keys of the last completed exchange, and under the
    // pending keys of a handshake this side answered: opening one proves the peer holds them.
    const OTRSKeys* keys = keys_ ? &*keys_ : nullptr;
    bool underPending = false;
    // While a reply awaits its confirmation, the pending keys take the place of keys_ for incoming
    // messages.
    if (phase_ == OTRSPhase::sentReply && pendingKeys_) {
      keys = &*pendingKeys_;
      underPending = true;
    }
    if (!keys) return kCRNOTRStatusNotReady;
    const uint64_t epoch = readU64(message.subspan(2, 8));
    const uint64_t counter = readU64(message.subspan(10, 8));
    ByteView header = message.first(kOTRSMessageHeaderLength);
    ByteView sealed = message.subspan(kOTRSMessageHeaderLength);
    // Pending keys exist only where this side answered a start, so there the peer is the
    // initiator; initiator_ still describes the older exchange behind keys_.
    const bool peerIsInitiator = underPending ? true : !initiator_;
    const auto& directionKey = peerIsInitiator ? keys->initiatorToResponder : keys->responderToInitiator;
    std::map<uint64_t, OTRSReplayWindow>& windows = underPending ? pendingWindows_ : windows_;
    // An epoch not seen before works on this local window, which enters the map only after the
    // message has opened. Messages that fail to authenticate therefore cannot push real epochs
    // out.
    OTRSReplayWindow candidate;
    auto found = windows.find(epoch);
    OTRSReplayWindow& window = found != windows.end() ? found->second : candidate;
    if (!window.hasKey) {
      auto key = messageKey(directionKey, epoch);
      if (!key) return kCRNOTRStatusInternal;
      window.key = *key;
      window.hasKey = true;
    }
    if (window.any && (counter <= window.highest)) {
      // With highest 100, counter 37 lies 63 back and is looked up in the bitmap; counter 36 lies
      // 64 back, outside the window, and is refused unseen.
      const uint64_t back = window.highest - counter;
      if (back >= kOTRSWindowBits || (window.bitmap >> back) & 1U) return kCRNOTRStatusReplayed;
    }
    auto opened = hvx::crypto::aesGCMOpen(window.key, nonceFor(counter), header, sealed);
    if (!opened) return kCRNOTRStatusAuthFailed;
    // Marked only after authentication; otherwise a bogus message with a huge counter would move
    // the window past genuine ones.
    markOpened(window, counter);
    window.lastUse = ++useClock_;
    if (found == windows.end()) insertWindow(windows, epoch, window);
    // Must come after the window is inserted, because it moves pendingWindows_ into windows_. It
    // also empties pendingKeys_, so keys is not to be used beyond this point.
    if (underPending) completeAsResponder();
    appendBytes(buffer, *opened);
    return 0;
  }

  // Writes to a local buffer first, so a failure appends nothing to the caller's. Epoch and
  // counter are left out on purpose: a restored session draws a new epoch, and going on from a
  // stored counter could repeat nonces if one blob were restored twice.
  int32_t serialise(Bytes& buffer) const {
    std::lock_guard lock(mutex_);
    Bytes out(kOTRSBlobMagic.begin(), kOTRSBlobMagic.end());
    out.push_back(kOTRSBlobVersion);
    out.push_back(static_cast<uint8_t>(phase_));
    out.push_back(initiator_ ? 1 : 0);
    out.push_back(readyOnce_ ? 1 : 0);
    Bytes identity;
    CRNError error;
    // Asks the identity object, not the snapshot in own_, so a purged identity can be reported as
    // such.
    if (!CRNFIAppendSerialization(ownIdentity_, identity, &error)) {
      return error.code == kCRNErrorInvalidItemRef ? kCRNOTRStatusPurged : kCRNOTRStatusInternal;
    }
    appendU16(out, static_cast<uint16_t>(identity.size()));
    appendBytes(out, identity);
    std::fill(identity.begin(), identity.end(), 0);
    appendU16(out, static_cast<uint16_t>(peer_->publicData().size()));
    appendBytes(out, peer_->publicData());
    // The ephemeral private key matters only while a reply is awaited; restore() computes its
    // public half again.
    if (phase_ == OTRSPhase::sentStart) appendBytes(out, ephemeralPrivate_.view());
    appendKeys(out, keys_);
    // The slot is written in every phase, as a single 0 byte when there is nothing pending, so the
    // reader needs no phase test for it.
    appendKeys(out, phase_ == OTRSPhase::sentReply ? pendingKeys_ : std::nullopt);
    appendWindows(out, windows_);
    appendWindows(out, phase_ == OTRSPhase::sentReply ? pendingWindows_ : std::map<uint64_t, OTRSReplayWindow>{});
    appendBytes(buffer, out);
    std::fill(out.begin(), out.end(), 0);
    return 0;
  }

  // The rest of a blob after the identities; false when it does not read exactly.
  bool restore(OTRSBlobReader& reader, uint8_t phase, bool initiator, bool readyOnce) {
    // The cast relies on the caller having checked that phase is no greater than ready.
    phase_ = static_cast<OTRSPhase>(phase);
    initiator_ = initiator;
    readyOnce_ = readyOnce;
    if (phase_ == OTRSPhase::sentStart) {
      ByteView raw;
      if (!reader.take(kOTRSKeyLength, raw)) return false;
      auto key = hvx::crypto::curvePrivateKeyFromBytes(hvx::crypto::CurveKeyType::x25519, raw);
      if (!key) return false;
      auto pub = hvx::crypto::rawPublicKeyBytes(*key);
      if (!pub || pub->size() != kOTRSKeyLength) return false;
      ephemeralPrivate_ = hvx::crypto::SecretBytes(raw);
      std::copy(pub->begin(), pub->end(), ownEphemeralPublic_.begin());
    }
    // The order has to match serialise(): both key sets first, then both window sets.
    if (!readKeys(reader, keys_) || !readKeys(reader, pendingKeys_)) return false;
    if (!readWindows(reader, windows_) || !readWindows(reader, pendingWindows_)) return false;
    // These checks admit only combinations the state machine can reach: pending keys exactly in
    // sentReply, and completed keys whenever ready.
    if (phase_ == OTRSPhase::sentReply && !pendingKeys_) return false;
    if (phase_ != OTRSPhase::sentReply && (pendingKeys_ || !pendingWindows_.empty())) return false;
    if (phase_ == OTRSPhase::ready && !keys_) return false;
    // readyOnce_ is set in the same places as keys_, so a blob where the two disagree was not
    // written by serialise().
    if (readyOnce_ != keys_.has_value()) return false;
    return reader.done();
  }

 private:
  const std::vector<uint8_t>& ownPublic() const { return own_.publicIdentity->publicData(); }

  // The leading label differs from the reply's, so a signature over one kind of packet cannot pass
  // for the other. The verifier must give the peer as sender and itself as receiver.
  static Bytes startTranscript(ByteView ephemeral, ByteView sender, ByteView receiver) {
    Bytes text;
    appendText(text, "hvx-otr-1 start");
    appendBytes(text, ephemeral);
    appendBytes(text, sender);
    appendBytes(text, receiver);
    return text;
  }
  // Including the initiator's ephemeral key ties the reply to one particular start; a reply to an
  // earlier start fails verification.
  static Bytes replyTranscript(ByteView responderEphemeral, ByteView initiatorEphemeral, ByteView sender,
                               ByteView receiver) {
    Bytes text;
    appendText(text, "hvx-otr-1 reply");
    appendBytes(text, responderEphemeral);
    appendBytes(text, initiatorEphemeral);
    appendBytes(text, sender);
    appendBytes(text, receiver);
    return text;
  }
  static Bytes confirmAssociatedData(const OTRSKeys& keys) {
    Bytes text;
    appendText(text, "hvx-otr-1 confirm");
    appendBytes(text, keys.initiatorEphemeral);
    appendBytes(text, keys.responderEphemeral);
    return text;
  }
  // Four zero bytes, then the counter high byte first: counter 258 ends in 0x01, 0x02. Different
  // counters give different nonces, which GCM needs under a single key.
  static std::array<uint8_t, hvx::crypto::kAESGCMNonceLength> nonceFor(uint64_t counter) {
    std::array<uint8_t, hvx::crypto::kAESGCMNonceLength> nonce{};
    for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    return nonce;
  }
  // The epoch is the HKDF salt, so each session object of a sender gets its own message key and
  // can start counting at zero.
  static std::optional<std::array<uint8_t, kOTRSKeyLength>> messageKey(const std::array<uint8_t, kOTRSKeyLength>& key,
                                                                        uint64_t epoch) {
    Bytes salt;
    appendU64(salt, epoch);
    static constexpr std::string_view kInfo = "hvx-otr-1 message";
    auto derived = hvx::crypto::hkdfSHA256(key, salt, ByteView(reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()),
                                           kOTRSKeyLength);
    if (!derived) return std::nullopt;
    std::array<uint8_t, kOTRSKeyLength> out{};
    std::copy(derived->begin(), derived->end(), out.begin());
    return out;
  }

  // The session keys from the two ephemeral keys and the two static agreement keys.
  std::optional<OTRSKeys> deriveKeys(ByteView ownEphemeralPrivate, ByteView peerEphemeralPublic,
                                     ByteView initiatorEphemeral, ByteView responderEphemeral, int32_t& status) const {
    // Set up front so that the early returns report an internal error unless a more exact status
    // replaces it; only success sets it to 0.
    status = kCRNOTRStatusInternal;
    auto ownKey = hvx::crypto::curvePrivateKeyFromBytes(hvx::crypto::CurveKeyType::x25519, ownEphemeralPrivate);
    auto peerKey = hvx::crypto::curvePublicKeyFromBytes(hvx::crypto::CurveKeyType::x25519, peerEphemeralPublic);
    if (!ownKey || !peerKey) return std::nullopt;
    auto ephemeralSecret = hvx::crypto::x25519SharedSecret(*ownKey, *peerKey);
    if (!ephemeralSecret) {
      // A public key the agreement rejects came from the peer, so it gets its own status instead
      // of counting as an internal failure.
      if (ephemeralSecret.error() == hvx::crypto::CryptoError::invalidKey) status = kCRNOTRStatusInvalidKey;
      return std::nullopt;
    }
    // Mixing in the secret of the two long-term agreement keys makes the result depend on both
    // identities as well as on this exchange.
    auto staticSecret = hvx::crypto::x25519SharedSecret(own_.agreementKey, peer_->agreementKey());
    if (!staticSecret) return std::nullopt;
    Bytes material = *ephemeralSecret;
    appendBytes(material, *staticSecret);
    // The initiator's key comes first whichever side is computing; both sides need the same salt
    // to reach the same keys.
    Bytes salt(initiatorEphemeral.begin(), initiatorEphemeral.end());
    appendBytes(salt, responderEphemeral);
    static constexpr std::string_view kInfo = "hvx-otr-1 keys";
    auto derived = hvx::crypto::hkdfSHA256(material, salt, ByteView(reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()),
                                           3 * kOTRSKeyLength);
    std::fill(material.begin(), material.end(), 0);
    if (!derived) return std::nullopt;
    OTRSKeys keys;
    // The 96 derived bytes split into 0 to 31 for initiator to responder, 32 to 63 for the way
    // back and 64 to 95 for the confirmation.
    std::copy_n(derived->begin(), kOTRSKeyLength, keys.initiatorToResponder.begin());
    std::copy_n(derived->begin() + kOTRSKeyLength, kOTRSKeyLength, keys.responderToInitiator.begin());
    std::copy_n(derived->begin() + 2 * kOTRSKeyLength, kOTRSKeyLength, keys.confirm.begin());
    std::copy(initiatorEphemeral.begin(), initiatorEphemeral.end(), keys.initiatorEphemeral.begin());
    std::copy(responderEphemeral.begin(), responderEphemeral.end(), keys.responderEphemeral.begin());
    std::fill(derived.value().begin(), derived.value().end(), 0);
    status = 0;
    return keys;
  }

  int32_t processStart(ByteView packet, Bytes& buffer) {
    if (packet.size() != kOTRSHandshakeLength) return kCRNOTRStatusMalformed;
    ByteView peerEphemeral = packet.subspan(2, kOTRSKeyLength);
    ByteView signature = packet.subspan(2 + kOTRSKeyLength);
    // Checked before anything else is done with the packet, so an unsigned key leads to no key
    // agreement and no change of state.
    if (!hvx::crypto::verifyMessageSignature(peer_->signingKey(), hvx::crypto::SignatureDigest::none,
                                             startTranscript(peerEphemeral, peer_->publicData(), ownPublic()),
                                             signature)) {
      return kCRNOTRStatusBadSignature;
    }
    // Both sides started at once: the side with the lower public data stays the initiator and
    // lets its own start answer; the other answers the peer's start.
    if (phase_ == OTRSPhase::sentStart && ownPublic() < peer_->publicData()) return 0;
    // A fresh key pair for each start answered. Both sides make the comparison above on the same
    // two values, so exactly one of them gets past it when starts cross.
    auto ephemeral = hvx::crypto::generateCurveKey(hvx::crypto::CurveKeyType::x25519);
    if (!ephemeral) return kCRNOTRStatusInternal;
    auto raw = hvx::crypto::rawPrivateKeyBytes(*ephemeral);
    auto pub = hvx::crypto::rawPublicKeyBytes(*ephemeral);
    if (!raw || !pub || pub->size() != kOTRSKeyLength) return kCRNOTRStatusInternal;
    int32_t status = 0;
    auto keys = deriveKeys(raw->view(), peerEphemeral, peerEphemeral, *pub, status);
    if (!keys) return status;
    auto replySignature =
        hvx::crypto::signMessage(own_.signingKey, hvx::crypto::SignatureDigest::none,
                                 replyTranscript(*pub, peerEphemeral, ownPublic(), peer_->publicData()));
    if (!replySignature || replySignature->size() != kOTRSSignatureLength) return kCRNOTRStatusInternal;
    Bytes reply = {kOTRSPacketVersion, kOTRSTypeReply};
    appendBytes(reply, *pub);
    appendBytes(reply, *replySignature);
    // Stored apart from keys_, which stay untouched until the peer proves it has the new ones. A
    // further start simply replaces these.
    pendingKeys_ = std::move(keys);
    pendingWindows_.clear();
    // If this side had sent a start of its own, it has now yielded, and that start's key is no
    // longer needed.
    ephemeralPrivate_ = hvx::crypto::SecretBytes();
    phase_ = OTRSPhase::sentReply;
    appendBytes(buffer, reply);
    return 0;
  }

  int32_t processReply(ByteView packet, Bytes& buffer) {
    if (packet.size() != kOTRSHandshakeLength) return kCRNOTRStatusMalformed;
    // Only an open start can be answered. This also turns away a repeated reply, since the first
    // one moved the phase to ready.
    if (phase_ != OTRSPhase::sentStart) return kCRNOTRStatusUnexpectedPacket;
    ByteView peerEphemeral = packet.subspan(2, kOTRSKeyLength);
    ByteView signature = packet.subspan(2 + kOTRSKeyLength);
    if (!hvx::crypto::verifyMessageSignature(
            peer_->signingKey(), hvx::crypto::SignatureDigest::none,
            replyTranscript(peerEphemeral, ownEphemeralPublic_, peer_->publicData(), ownPublic()), signature)) {
      return kCRNOTRStatusBadSignature;
    }
    int32_t status = 0;
    // This side is the initiator, so its own ephemeral key goes in the initiator's place.
    auto keys = deriveKeys(ephemeralPrivate_.view(), peerEphemeral, ownEphemeralPublic_, peerEphemeral, status);
    if (!keys) return status;
    // The confirm key seals this one empty text per exchange, so the fixed nonce 0 is not used
    // twice with it.
    auto tag = hvx::crypto::aesGCMSeal(keys->confirm, nonceFor(0), confirmAssociatedData(*keys), {});
    if (!tag) return kCRNOTRStatusInternal;
    // Members change only from here on, after every step that can fail; a bad reply leaves the
    // start open for a good one.
    keys_ = std::move(keys);
    // The old windows record counters under the old keys and would wrongly refuse messages under
    // the new ones.
    windows_.clear();
    hasSendKey_ = false;
    initiator_ = true;
    readyOnce_ = true;
    ephemeralPrivate_ = hvx::crypto::SecretBytes();
    phase_ = OTRSPhase::ready;
    buffer.push_back(kOTRSPacketVersion);
    buffer.push_back(kOTRSTypeConfirm);
    appendBytes(buffer, *tag);
    return 0;
  }

  int32_t processConfirm(ByteView packet) {
    if (packet.size() != kOTRSConfirmLength) return kCRNOTRStatusMalformed;
    // This also covers a confirmation that arrives after a message which already completed the
    // exchange in expose().
    if (phase_ == OTRSPhase::ready) return 0;  // a repeated confirmation: nothing to say
    if (phase_ != OTRSPhase::sentReply || !pendingKeys_) return kCRNOTRStatusUnexpectedPacket;
    auto opened = hvx::crypto::aesGCMOpen(pendingKeys_->confirm, nonceFor(0), confirmAssociatedData(*pendingKeys_),
                                          packet.subspan(2));
    if (!opened) return kCRNOTRStatusAuthFailed;
    completeAsResponder();
    return 0;
  }

  // Shared by processConfirm() and expose(): a valid confirmation and a message that opens both
  // prove that the peer holds the pending keys.
  void completeAsResponder() {
    keys_ = std::move(pendingKeys_);
    // A moved-from optional still holds a value, so only the reset makes it empty.
    pendingKeys_.reset();
    windows_ = std::move(pendingWindows_);
    pendingWindows_.clear();
    hasSendKey_ = false;
    initiator_ = false;
    readyOnce_ = true;
    phase_ = OTRSPhase::ready;
  }

  // Example: after counter 5 the bitmap is 1. Counter 7 shifts it by 2 to binary 101, with 5 now
  // at bit 2; a late counter 6 then sets bit 1, giving 111.
  static void markOpened(OTRSReplayWindow& window, uint64_t counter) {
    if (!window.any) {
      window.any = true;
      window.highest = counter;
      window.bitmap = 1;
      return;
    }
    if (counter > window.highest) {
      const uint64_t shift = counter - window.highest;
      // Shifting a 64-bit value by 64 or more is undefined in C++, and by then all the old bits
      // have left the window anyway.
      window.bitmap = shift >= kOTRSWindowBits ? 1 : (window.bitmap << shift) | 1;
      window.highest = counter;
    } else {
      // The distance is below 64 here because expose() has already refused older counters.
      window.bitmap |= uint64_t{1} << (window.highest - counter);
    }
  }

  // Keeps at most kOTRSMaxEpochWindows epochs, dropping the one used least recently.
  static void insertWindow(std::map<uint64_t, OTRSReplayWindow>& windows, uint64_t epoch,
                           const OTRSReplayWindow& window) {
    // Makes room before adding, so the map does not grow past 16 epochs, the most readWindows()
    // accepts.
    if (windows.size() >= kOTRSMaxEpochWindows) {
      auto oldest = std::min_element(windows.begin(), windows.end(),
                                     [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
      windows.erase(oldest);
    }
    windows.emplace(epoch, window);
  }

  static void appendKeys(Bytes& out, const std::optional<OTRSKeys>& keys) {
    out.push_back(keys ? 1 : 0);
    if (!keys) return;
    appendBytes(out, keys->initiatorToResponder);
    appendBytes(out, keys->responderToInitiator);
    appendBytes(out, keys->confirm);
    appendBytes(out, keys->initiatorEphemeral);
    appendBytes(out, keys->responderEphemeral);
  }
  // Reads into a local, so a truncated key set leaves keys as it was. A presence byte other than 0
  // or 1 is an error.
  static bool readKeys(OTRSBlobReader& reader, std::optional<OTRSKeys>& keys) {
    uint8_t present = 0;
    if (!reader.byte(present) || present > 1) return false;
    if (!present) return true;
    OTRSKeys read;
    if (!reader.array(read.initiatorToResponder) || !reader.array(read.responderToInitiator) ||
        !reader.array(read.confirm) || !reader.array(read.initiatorEphemeral) || !reader.array(read.responderEphemeral)) {
      return false;
    }
    keys = read;
    return true;
  }
  static void appendWindows(Bytes& out, const std::map<uint64_t, OTRSReplayWindow>& windows) {
    out.push_back(static_cast<uint8_t>(windows.size()));
    for (const auto& [epoch, window] : windows) {
      appendU64(out, epoch);
      appendU64(out, window.highest);
      appendU64(out, window.bitmap);
    }
  }
  bool readWindows(OTRSBlobReader& reader, std::map<uint64_t, OTRSReplayWindow>& windows) {
    uint8_t count = 0;
    if (!reader.byte(count) || count > kOTRSMaxEpochWindows) return false;
    for (uint8_t i = 0; i < count; ++i) {
      uint64_t epoch = 0;
      OTRSReplayWindow window;
      if (!reader.u64(epoch) || !reader.u64(window.highest) || !reader.u64(window.bitmap)) return false;
      // Only windows that opened something are written, and their newest bit is always set.
      if ((window.bitmap & 1U) == 0 || !windows.emplace(epoch, window).second) return false;
      windows[epoch].any = true;
      // The order of use is not stored, so restored epochs are ranked in the order they appear in
      // the blob.
      windows[epoch].lastUse = ++useClock_;
    }
    return true;
  }

  // Mutable because the const methods isReady() and serialise() lock it too.
  mutable std::mutex mutex_;
  const CRNFullIdentity::State own_;
  const std::shared_ptr<CRNFullIdentity> ownIdentity_;
  const std::shared_ptr<CRNPublicIdentity> peer_;
  OTRSPhase phase_ = OTRSPhase::idle;
  bool initiator_ = false;   // role in the exchange that made keys_
  bool readyOnce_ = false;   // keys_ came from a completed exchange
  hvx::crypto::SecretBytes ephemeralPrivate_;  // while sentStart
  std::array<uint8_t, kOTRSKeyLength> ownEphemeralPublic_{};
  std::optional<OTRSKeys> keys_;         // the last completed exchange
  std::optional<OTRSKeys> pendingKeys_;  // answered, awaiting the peer's confirmation
  std::map<uint64_t, OTRSReplayWindow> windows_;
  std::map<uint64_t, OTRSReplayWindow> pendingWindows_;
  // Counts opened and restored windows, not time; the highest lastUse is the most recent.
  uint64_t useClock_ = 0;
  uint64_t epoch_ = 0;
  // Runs on across new exchanges and is not reset, as the epoch also stays the same for the life
  // of the object.
  uint64_t counter_ = 0;
  std::array<uint8_t, kOTRSKeyLength> sendKey_{};
  bool hasSendKey_ = false;
};

// Replaces the one query for the whole process; sessions created afterwards consult it. With an
// empty function, no class counts as locked.
void CRNOTRSetProtClassLockedQuery(std::function<bool(CRNProtClass)> query) {
  std::lock_guard lock(lockedQueryMutex());
  lockedQuery() = std::move(query);
}

namespace {

bool protClassLockedNow(CRNProtClass protClass) {
  std::function<bool(CRNProtClass)> query;
  {
    std::lock_guard lock(lockedQueryMutex());
    // Copied out so that the query runs without the mutex held and may itself call the setter
    // without deadlock.
    query = lockedQuery();
  }
  return query && query(protClass);
}

}  // namespace

std::shared_ptr<CRNOTRSession> CRNFullIdentityCreateOTRSessionWithFlags(const std::shared_ptr<CRNFullIdentity>& own,
                                                                        const std::shared_ptr<CRNPublicIdentity>& peer,
                                                                        uint32_t /*flags*/, CRNError* error) {
  if (!own || !peer) {
    hvx::crypto::setCRNError(error, kCRNErrorParam, "OTR session needs both identities");
    return nullptr;
  }
  // Taken once, so the class tested below and the keys given to the session belong to the same
  // moment. A purged identity fails here.
  auto state = own->state(error);
  if (!state) return nullptr;
  if (protClassLockedNow(state->protClass)) {
    hvx::crypto::setCRNError(error, kCRNErrorInteractionNotAllowed,
                             std::string("protection class ") + hvx::crypto::protClassLetter(state->protClass) +
                                 " is locked");
    return nullptr;
  }
  auto session = std::make_shared<CRNOTRSession>(std::move(*state), own, peer);
  if (!session->drawEpoch()) {
    hvx::crypto::setCRNError(error, kCRNErrorInternal, "no random epoch");
    return nullptr;
  }
  return session;
}

std::shared_ptr<CRNOTRSession> CRNOTRSessionCreateFromData(std::span<const uint8_t> data, CRNError* error) {
  OTRSBlobReader reader(data);
  ByteView magic;
  uint8_t version = 0, phase = 0, initiator = 0, readyOnce = 0;
  // The wrong magic is reported as malformed, while an unknown version behind the right magic is
  // reported as unsupported.
  if (!reader.take(kOTRSBlobMagic.size(), magic) || !std::equal(magic.begin(), magic.end(), kOTRSBlobMagic.begin())) {
    hvx::crypto::setCRNError(error, kCRNErrorMalformedData, "not an OTR session");
    return nullptr;
  }
  if (!reader.byte(version) || version != kOTRSBlobVersion) {
    hvx::crypto::setCRNError(error, kCRNErrorUnsupportedFormat, "unknown OTR session version");
    return nullptr;
  }
  uint16_t identityLength = 0, peerLength = 0;
  ByteView identityBytes, peerBytes;
  // The order of the terms is the blob's layout, since each read advances the reader. Each length
  // has to be read before the bytes it measures.
  if (!reader.byte(phase) || phase > static_cast<uint8_t>(OTRSPhase::ready) || !reader.byte(initiator) ||
      initiator > 1 || !reader.byte(readyOnce) || readyOnce > 1 || !reader.u16(identityLength) ||
      !reader.take(identityLength, identityBytes) || !reader.u16(peerLength) || !reader.take(peerLength, peerBytes)) {
    hvx::crypto::setCRNError(error, kCRNErrorMalformedData, "OTR session truncated or out of range");
    return nullptr;
  }
  // Both identity parsers are given error to fill in, so their failures pass through unchanged.
  auto own = CRNFullIdentityCreateFromData(identityBytes, error);
  if (!own) return nullptr;
  auto peer = CRNPublicIdentityCreateFromData(peerBytes, error);
  if (!peer) return nullptr;
  auto state = own->state(error);
  if (!state) return nullptr;
  auto session = std::make_shared<CRNOTRSession>(std::move(*state), own, peer);
  if (!session->restore(reader, phase, initiator == 1, readyOnce == 1)) {
    hvx::crypto::setCRNError(error, kCRNErrorMalformedData, "OTR session state does not read");
    return nullptr;
  }
  // A new epoch gives the restored session new message keys, which is what lets its counter start
  // again at zero.
  if (!session->drawEpoch()) {
    hvx::crypto::setCRNError(error, kCRNErrorInternal, "no random epoch");
    return nullptr;
  }
  return session;
}

int32_t CRNOTRSAppendSerialization(const std::shared_ptr<CRNOTRSession>& session, std::vector<uint8_t>& buffer) {
  return session ? session->serialise(buffer) : kCRNOTRStatusParam;
}

int32_t CRNOTRSAppendStartPacket(const std::shared_ptr<CRNOTRSession>& session, std::vector<uint8_t>& buffer) {
  return session ? session->appendStart(buffer) : kCRNOTRStatusParam;
}

// The same work as a first start, since appendStart() already replaces a running handshake and
// keeps the completed keys.
int32_t CRNOTRSAppendRestartPacket(const std::shared_ptr<CRNOTRSession>& session, std::vector<uint8_t>& buffer) {
  return session ? session->appendStart(buffer) : kCRNOTRStatusParam;
}

int32_t CRNOTRSProcessPacket(const std::shared_ptr<CRNOTRSession>& session, std::span<const uint8_t> packet,
                             std::vector<uint8_t>& buffer) {
  return session ? session->process(packet, buffer) : kCRNOTRStatusParam;
}

bool CRNOTRSGetIsReadyForMessages(const std::shared_ptr<CRNOTRSession>& session) {
  // A null session counts as not ready; there is no status to report it with.
  return session && session->isReady();
}

int32_t CRNOTRSSignAndProtectMessage(const std::shared_ptr<CRNOTRSession>& session, std::span<const uint8_t> message,
                                     std::vector<uint8_t>& buffer) {
  return session ? session->protect(message, buffer) : kCRNOTRStatusParam;
}

int32_t CRNOTRSVerifyAndExposeMessage(const std::shared_ptr<CRNOTRSession>& session, std::span<const uint8_t> message,
                                      std::vector<uint8_t>& buffer) {
  return session ? session->expose(message, buffer) : kCRNOTRStatusParam;
}
