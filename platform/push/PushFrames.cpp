/*
 * Translates between typed push frames and the dictionaries that serve as frame bodies. On the way
 * out, std::visit picks the ToDictionary overload for the frame, which writes "kind" and the
 * frame's keys. On the way in, decodeWith reads "kind" and lets decodeServer or decodeClient fetch
 * the fields through one FieldReader, whose first fault refuses the whole frame. The kind strings
 * stand separately in KindName, ToDictionary and the decoders, and the keys in the last two, so a
 * change to one must be made in the others by hand.
 */
#include "platform/push/PushFrames.h"

#include <type_traits>

#include "platform/push/PushFrameLimits.h"

namespace platform {
namespace {

constexpr const char* kKind = "kind";

// Reads the keys of one frame body; the first fault is kept and every later read fails too.
class FieldReader {
 public:
  // Keeps a reference to the body and the bare error pointer, so both must outlive the reader;
  // decodeWith holds it as a local for one decode.
  FieldReader(const hvx::ValueDictionary& body, std::string* error) : body_(body), error_(error) {}

  bool ok() const { return ok_; }

  std::optional<uint64_t> id(const char* key) {
    std::optional<uint64_t> value = read<uint64_t>(key, "a positive integer");
    // Zero is refused here because the decoders use 0 as the filler for an id that could not be
    // read. The comma expression records the fault and then yields the empty result, since fail()
    // itself returns nothing.
    if (value && *value == 0) return fail(key, "a positive integer"), std::nullopt;
    return value;
  }
  std::optional<int64_t> integer(const char* key) { return read<int64_t>(key, "an integer"); }
  std::optional<std::string> text(const char* key) { return read<std::string>(key, "a string"); }
  std::optional<std::string> topic(const char* key) {
    // A missing or non-string value has already been reported by text(), so only a string of the
    // wrong length gets the topic message.
    std::optional<std::string> value = text(key);
    if (value && !isTopic(*value)) return fail(key, "a topic of 1 to 255 bytes"), std::nullopt;
    return value;
  }
  // A length of 0 means that any size is accepted, as for the certificate; otherwise the size must
  // match exactly. A 31-byte nonce read with length 32 fails with "nonce" must be data of 32
  // bytes.
  std::optional<hvx::Data> bytes(const char* key, size_t length = 0) {
    std::optional<hvx::Data> value = read<hvx::Data>(key, "data");
    if (value && length != 0 && value->size() != length) {
      return fail(key, ("data of " + std::to_string(length) + " bytes").c_str()), std::nullopt;
    }
    return value;
  }
  std::optional<hvx::ValueDictionary> dictionary(const char* key) {
    return read<hvx::ValueDictionary>(key, "a dictionary");
  }
  std::optional<std::vector<std::string>> topics(const char* key) {
    // Reads the body directly instead of through read(), so it still looks at the key after an
    // earlier fault; fail() then keeps the earlier message.
    const hvx::Value* found = body_.find(key);
    const hvx::Value::Array* items = found ? found->arrayValue() : nullptr;
    // A missing key, a value that is not an array and a list that is too long share one message.
    // An empty array passes and gives an empty list. The 1024 in the text is written out by hand
    // and must follow kMaxTopics.
    if (!items || items->size() > PushTopicLimits::kMaxTopics) {
      return fail(key, "an array of at most 1024 topics"), std::nullopt;
    }
    std::vector<std::string> topics;
    topics.reserve(items->size());
    for (const hvx::Value& item : *items) {
      const std::string* topic = item.stringValue();
      // One bad entry refuses the whole list; nothing is skipped or shortened. The 255 in the text
      // must follow kMaxTopicLength.
      if (!topic || !isTopic(*topic)) return fail(key, "an array of topics of 1 to 255 bytes"), std::nullopt;
      topics.push_back(*topic);
    }
    return topics;
  }
  // An optional key: absent is fine, a present value of another kind is a fault.
  template <typename T>
  std::optional<T> optional(const char* key, const char* what) {
    // Absence is checked first because read() treats a missing key as a fault. An empty result
    // therefore means either absent or faulty, and only ok() tells the two apart.
    if (!body_.contains(key)) return std::nullopt;
    return read<T>(key, what);
  }

 private:
  static bool isTopic(const std::string& topic) {
    // The size is counted in bytes, not characters: 128 two-byte UTF-8 characters make 256 bytes
    // and are refused.
    return !topic.empty() && topic.size() <= PushTopicLimits::kMaxTopicLength;
  }

  template <typename T>
  std::optional<T> read(const char* key, const char* what) {
    // After the first fault nothing more is looked up, so the decoders can read all their fields
    // in a row without checking each one.
    if (!ok_) return std::nullopt;
    const hvx::Value* found = body_.find(key);
    // A missing key and a value that as<T>() does not give as T end in the same fault.
    std::optional<T> value = found ? found->as<T>() : std::nullopt;
    if (!value) fail(key, what);
    return value;
  }

  void fail(const char* key, const char* what) {
    // Keeps the first fault only. For a "send" with id 0 and no topic the message is about "id",
    // because the decoder reads that key first.
    if (!ok_) return;
    ok_ = false;
    if (error_) *error_ = std::string("\"") + key + "\" must be " + what;
  }

  const hvx::ValueDictionary& body_;
  std::string* error_;
  bool ok_ = true;
};

hvx::Value topicArray(const std::vector<std::string>& topics) {
  hvx::Value::Array items;
  items.reserve(topics.size());
  for (const std::string& topic : topics) items.emplace_back(topic);
  return hvx::Value(std::move(items));
}

// Puts the kind in front of a frame's own entries. No entry list may use the key "kind", which is
// reserved for the frame's name.
hvx::ValueDictionary withKind(const char* kind, hvx::ValueDictionary entries) {
  hvx::ValueDictionary body;
  body.insert(kKind, kind);
  for (const auto& [key, value] : entries) body.set(key, value);
  return body;
}

// Frame is the variant type here, so a concrete frame converts on the call. The decoders fill
// unreadable fields with 0 or empty values, and this check keeps such a half-filled frame from
// getting out; every decoded kind must return through it.
template <typename Frame>
std::optional<Frame> finish(const FieldReader& reader, Frame frame) {
  if (!reader.ok()) return std::nullopt;
  return frame;
}

// There is no catch-all overload, so a new variant alternative without a name here does not
// compile.
struct KindName {
  const char* operator()(const PushChallengeFrame&) const { return "challenge"; }
  const char* operator()(const PushWelcomeFrame&) const { return "welcome"; }
  const char* operator()(const PushRefusedFrame&) const { return "refused"; }
  const char* operator()(const PushAcceptedFrame&) const { return "accepted"; }
  const char* operator()(const PushResponseFrame&) const { return "response"; }
  const char* operator()(const PushResultFrame&) const { return "result"; }
  const char* operator()(const PushMessageFrame&) const { return "push"; }
  const char* operator()(const PushPendingFrame&) const { return "pending"; }
  const char* operator()(const PushNothingStoredFrame&) const { return "nothingStored"; }
  const char* operator()(const PushPongFrame&) const { return "pong"; }
  const char* operator()(const PushHelloFrame&) const { return "hello"; }
  const char* operator()(const PushTopicsFrame&) const { return "topics"; }
  const char* operator()(const PushSendFrame&) const { return "send"; }
  const char* operator()(const PushAckFrame&) const { return "ack"; }
  const char* operator()(const PushPingFrame&) const { return "ping"; }
};

// Like KindName, it must cover every alternative to compile. Required fields are written even when
// they hold defaults, without checking them: a frame with id 0 encodes, but a decoder that reads
// the key through id() refuses it.
struct ToDictionary {
  hvx::ValueDictionary operator()(const PushChallengeFrame& f) const {
    return withKind("challenge", {{"protocolVersion", f.protocolVersion}, {"nonce", f.nonce}});
  }
  hvx::ValueDictionary operator()(const PushWelcomeFrame& f) const {
    return withKind("welcome", {{"token", f.token},
                                {"certificate", f.certificate},
                                {"maxMessageSize", f.maxMessageSize},
                                {"maxLargeMessageSize", f.maxLargeMessageSize}});
  }
  hvx::ValueDictionary operator()(const PushRefusedFrame& f) const {
    return withKind("refused", {{"code", f.code}, {"reason", f.reason}});
  }
  hvx::ValueDictionary operator()(const PushAcceptedFrame& f) const { return withKind("accepted", {{"id", f.id}}); }
  hvx::ValueDictionary operator()(const PushResponseFrame& f) const {
    return withKind("response", {{"id", f.id}, {"token", f.token}, {"code", f.code}});
  }
  hvx::ValueDictionary operator()(const PushResultFrame& f) const {
    hvx::ValueDictionary body = withKind("result", {{"id", f.id}, {"code", f.code}});
    // The key is left out when there is no response, since the decoder takes absence as none and
    // refuses a present value that is not a dictionary.
    if (f.response) body.set("response", *f.response);
    return body;
  }
  hvx::ValueDictionary operator()(const PushMessageFrame& f) const {
    return withKind("push", {{"id", f.id}, {"topic", f.topic}, {"message", f.message}});
  }
  hvx::ValueDictionary operator()(const PushPendingFrame& f) const { return withKind("pending", {{"topic", f.topic}}); }
  hvx::ValueDictionary operator()(const PushNothingStoredFrame& f) const {
    return withKind("nothingStored", {{"topic", f.topic}});
  }
  hvx::ValueDictionary operator()(const PushPongFrame& f) const {
    return f.id ? withKind("pong", {{"id", *f.id}}) : withKind("pong", {});
  }
  hvx::ValueDictionary operator()(const PushHelloFrame& f) const {
    hvx::ValueDictionary body = withKind(
        "hello", {{"protocolVersion", f.protocolVersion}, {"publicKey", f.publicKey}, {"signature", f.signature}});
    if (f.token) body.set("token", *f.token);
    return body;
  }
  hvx::ValueDictionary operator()(const PushTopicsFrame& f) const {
    return withKind("topics", {{"topics", topicArray(f.topics)}});
  }
  hvx::ValueDictionary operator()(const PushSendFrame& f) const {
    hvx::ValueDictionary body =
        withKind("send", {{"id", f.id}, {"topic", f.topic}, {"command", f.command}, {"body", f.body}});
    if (f.headers) body.set("headers", *f.headers);
    return body;
  }
  hvx::ValueDictionary operator()(const PushAckFrame& f) const { return withKind("ack", {{"id", f.id}}); }
  hvx::ValueDictionary operator()(const PushPingFrame& f) const {
    return f.id ? withKind("ping", {{"id", *f.id}}) : withKind("ping", {});
  }
};

// A missing "kind" and one that is not a string are reported alike, before any field is read.
std::optional<std::string> kindOf(const hvx::ValueDictionary& body, std::string* error) {
  const hvx::Value* kind = body.find(kKind);
  if (!kind || !kind->stringValue()) {
    if (error) *error = "a frame needs a \"kind\" string";
    return std::nullopt;
  }
  return *kind->stringValue();
}

// Knows only the kinds a server sends, so a "hello" given to it ends as an unknown kind. A kind it
// does not know returns empty without touching the reader, which is how decodeWith recognises that
// case. The order of the reads decides which fault is reported.
std::optional<PushServerFrame> decodeServer(const std::string& kind, FieldReader& r) {
  if (kind == "challenge") {
    PushChallengeFrame f;
    // The value_or defaults only keep the code going after a fault; finish() drops the frame, so a
    // caller never takes a filler 0 for a received value.
    f.protocolVersion = r.integer("protocolVersion").value_or(0);
    f.nonce = r.bytes("nonce", PushFrameLimits::kNonceLength).value_or(hvx::Data());
    return finish<PushServerFrame>(r, f);
  }
  if (kind == "welcome") {
    PushWelcomeFrame f;
    f.token = r.bytes("token", PushFrameLimits::kTokenLength).value_or(hvx::Data());
    f.certificate = r.bytes("certificate").value_or(hvx::Data());
    f.maxMessageSize = r.integer("maxMessageSize").value_or(0);
    f.maxLargeMessageSize = r.integer("maxLargeMessageSize").value_or(0);
    return finish<PushServerFrame>(r, f);
  }
  if (kind == "refused") {
    PushRefusedFrame f;
    f.code = r.integer("code").value_or(0);
    f.reason = r.text("reason").value_or("");
    return finish<PushServerFrame>(r, f);
  }
  if (kind == "accepted") return finish<PushServerFrame>(r, PushAcceptedFrame{r.id("id").value_or(0)});
  if (kind == "response") {
    PushResponseFrame f;
    f.id = r.id("id").value_or(0);
    f.token = r.bytes("token").value_or(hvx::Data());
    f.code = r.integer("code").value_or(0);
    return finish<PushServerFrame>(r, f);
  }
  if (kind == "result") {
    PushResultFrame f;
    f.id = r.id("id").value_or(0);
    f.code = r.integer("code").value_or(0);
    f.response = r.optional<hvx::ValueDictionary>("response", "a dictionary");
    return finish<PushServerFrame>(r, f);
  }
  if (kind == "push") {
    PushMessageFrame f;
    f.id = r.id("id").value_or(0);
    f.topic = r.topic("topic").value_or("");
    f.message = r.dictionary("message").value_or(hvx::ValueDictionary());
    return finish<PushServerFrame>(r, f);
  }
  if (kind == "pending") return finish<PushServerFrame>(r, PushPendingFrame{r.topic("topic").value_or("")});
  if (kind == "nothingStored") return finish<PushServerFrame>(r, PushNothingStoredFrame{r.topic("topic").value_or("")});
  if (kind == "pong") return finish<PushServerFrame>(r, PushPongFrame{r.optional<int64_t>("id", "an integer")});
  return std::nullopt;
}

// The counterpart for the kinds a device sends, under the same rules: read every field through the
// reader, return through finish(), and leave the reader untouched for an unknown kind.
std::optional<PushClientFrame> decodeClient(const std::string& kind, FieldReader& r) {
  if (kind == "hello") {
    PushHelloFrame f;
    f.protocolVersion = r.integer("protocolVersion").value_or(0);
    f.publicKey = r.bytes("publicKey", PushFrameLimits::kPublicKeyLength).value_or(hvx::Data());
    f.signature = r.bytes("signature", PushFrameLimits::kSignatureLength).value_or(hvx::Data());
    f.token = r.optional<hvx::Data>("token", "data");
    return finish<PushClientFrame>(r, f);
  }
  // The filler for an unreadable list equals a valid empty one; only the reader's state separates
  // them, and finish() checks it.
  if (kind == "topics") return finish<PushClientFrame>(r, PushTopicsFrame{r.topics("topics").value_or(std::vector<std::string>())});
  if (kind == "send") {
    PushSendFrame f;
    f.id = r.id("id").value_or(0);
    f.topic = r.topic("topic").value_or("");
    f.command = r.integer("command").value_or(0);
    f.body = r.dictionary("body").value_or(hvx::ValueDictionary());
    f.headers = r.optional<hvx::ValueDictionary>("headers", "a dictionary");
    return finish<PushClientFrame>(r, f);
  }
  if (kind == "ack") return finish<PushClientFrame>(r, PushAckFrame{r.id("id").value_or(0)});
  if (kind == "ping") return finish<PushClientFrame>(r, PushPingFrame{r.optional<int64_t>("id", "an integer")});
  return std::nullopt;
}

template <typename Frame, typename Decode>
std::optional<Frame> decodeWith(const hvx::ValueDictionary& body, std::string* error, Decode decode) {
  std::optional<std::string> kind = kindOf(body, error);
  if (!kind) return std::nullopt;
  // Always collected, even when the caller passes no error, because whether it is empty decides
  // between the two messages below.
  std::string fieldError;
  FieldReader reader(body, &fieldError);
  std::optional<Frame> frame = decode(*kind, reader);
  // An empty fieldError means no field was at fault, so the kind itself was unknown. Otherwise the
  // kind goes in front, as in: welcome: "token" must be data of 32 bytes.
  if (!frame && error) {
    *error = fieldError.empty() ? "unknown frame kind \"" + *kind + "\"" : *kind + ": " + fieldError;
  }
  return frame;
}

}  // namespace

hvx::ValueDictionary pushFrameDictionary(const PushServerFrame& frame) { return std::visit(ToDictionary{}, frame); }
hvx::ValueDictionary pushFrameDictionary(const PushClientFrame& frame) { return std::visit(ToDictionary{}, frame); }

// Expects a body already decoded from the wire, such as PushFrameReader::next gives. Keys the kind
// does not use are never looked at, so they do not cause a refusal.
std::optional<PushServerFrame> decodePushServerFrame(const hvx::ValueDictionary& body, std::string* error) {
  return decodeWith<PushServerFrame>(body, error, decodeServer);
}

std::optional<PushClientFrame> decodePushClientFrame(const hvx::ValueDictionary& body, std::string* error) {
  return decodeWith<PushClientFrame>(body, error, decodeClient);
}

// The names are string literals, so the pointer stays valid after the frame is gone.
const char* pushFrameKindName(const PushServerFrame& frame) { return std::visit(KindName{}, frame); }
const char* pushFrameKindName(const PushClientFrame& frame) { return std::visit(KindName{}, frame); }

}  // namespace platform
