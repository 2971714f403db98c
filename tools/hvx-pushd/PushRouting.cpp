/*
 * Decides where a send goes from the shape of its body: a target list fans out, a single token
 * gives one recipient, and neither makes it a command for the server itself. Each recipient's
 * message is a copy of the body without the routing and chunk keys, stamped last with the sender's
 * token, the command and the server time. A send that is too large or malformed yields a route
 * holding only a code.
 */
#include "tools/hvx-pushd/PushRouting.h"

#include "platform/plist/BinaryPlistWriter.h"
#include "platform/push/PushCodes.h"

namespace hvx::pushd {
namespace {

using Keys = platform::PushFrameKeys;

// Starts from a fresh route, so targets collected before a bad entry are dropped with the rest.
PushRoute refused(int64_t code) {
  PushRoute route;
  route.code = code;
  return route;
}

hvx::ValueDictionary stamped(hvx::ValueDictionary message, const platform::PushSendFrame& send,
                             const hvx::Data& senderToken, int64_t serverTime) {
  // In the body this key names the recipient; here it is replaced by the sender's token. Stamping
  // after the merge also means a body cannot supply its own command or server time.
  message.set(Keys::kToken, senderToken);
  message.set(Keys::kCommand, send.command);
  message.set(Keys::kServerTime, serverTime);
  return message;
}

}  // namespace

PushRoute routePushSend(const platform::PushSendFrame& send, const hvx::Data& senderToken,
                        int64_t serverTimeMilliseconds, int64_t maxBodySize) {
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(send.body));
  // Measures the whole body as a binary plist, target list included. A body of exactly
  // `maxBodySize` bytes passes, and one that cannot be encoded is refused with the same code.
  if (!encoded || static_cast<int64_t>(encoded.bytes->size()) > maxBodySize) return refused(platform::PushCodes::kTooLarge);

  hvx::ValueDictionary shared = send.body;
  shared.erase(Keys::kTargets);
  shared.erase(Keys::kChunkNumber);
  shared.erase(Keys::kFinalChunk);

  PushRoute route;
  // The target list is looked for first, so a top-level token beside it does not add a recipient.
  // An empty list gives a fan-out with no targets.
  if (const hvx::Value* targets = send.body.find(Keys::kTargets)) {
    const hvx::Value::Array* entries = targets->arrayValue();
    if (!entries) return refused(platform::PushCodes::kMalformedSend);
    route.kind = PushRoute::Kind::fanOut;
    for (const hvx::Value& entry : *entries) {
      const hvx::ValueDictionary* own = entry.dictionaryValue();
      const hvx::Value* token = own ? own->find(Keys::kToken) : nullptr;
      // One bad entry refuses the whole send, so a fan-out is never partly routed.
      if (!token || !token->dataValue()) return refused(platform::PushCodes::kMalformedSend);
      hvx::ValueDictionary message = shared;
      // An entry's own keys win over the shared ones: with a shared x=1 and an entry's x=2, that
      // recipient gets x=2.
      for (const auto& [key, value] : *own) message.set(key, value);
      route.targets.push_back({*token->dataValue(), stamped(std::move(message), send, senderToken, serverTimeMilliseconds)});
    }
    return route;
  }
  if (const hvx::Value* token = send.body.find(Keys::kToken)) {
    if (!token->dataValue()) return refused(platform::PushCodes::kMalformedSend);
    route.kind = PushRoute::Kind::single;
    // `token` points into `send.body`, not into `shared`, so moving `shared` leaves it valid.
    route.targets.push_back({*token->dataValue(), stamped(std::move(shared), send, senderToken, serverTimeMilliseconds)});
    return route;
  }
  route.kind = PushRoute::Kind::serverCommand;
  return route;
}

}  // namespace hvx::pushd
