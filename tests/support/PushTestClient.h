#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/crypto/KeyRef.h"
#include "platform/push/PushFrameCodec.h"
#include "platform/push/PushFrames.h"

namespace hvx::test {

// A device that speaks the push service's frames to hvx-pushd over loopback with an Ed25519
// key of its own. Every wait is bounded: it gives up after kMaxPolls polls of 100 ms that found
// nothing to read, or after kMaxReads reads. A read that brings bytes spends no poll, so a
// long stream of answers is read to its end; frames that a wait passes over stay queued for
// the next one.
class PushTestClient {
 public:
  static constexpr int kMaxPolls = 50;
  static constexpr int kMaxReads = 100000;

  PushTestClient();  // a fresh key
  explicit PushTestClient(hvx::crypto::KeyRef key);

  // Connects and reads the challenge. False when either fails.
  bool connect(uint16_t port);
  // Answers the challenge: the welcome, or none (a refusal is kept in refused()). With
  // `corruptSignature` the signature is changed after signing.
  std::optional<platform::PushWelcomeFrame> hello(std::optional<hvx::Data> claimedToken = std::nullopt,
                                                  bool corruptSignature = false);
  // connect, then hello.
  bool connectAndHello(uint16_t port, std::optional<hvx::Data> claimedToken = std::nullopt);
  // Closes the connection (the key and token stay).
  void disconnect();

  bool sendBytes(std::span<const uint8_t> bytes);
  bool sendFrame(const platform::PushClientFrame& frame);
  bool publish(std::vector<std::string> topics);
  // Sends and returns the send's id.
  uint64_t send(const std::string& topic, int64_t command, hvx::ValueDictionary body);
  bool ack(uint64_t id);
  // A ping answered by its pong: every frame the server wrote before it has arrived.
  bool sync();

  // The first queued or arriving frame of type Frame that `match` accepts; others stay queued.
  template <typename Frame>
  std::optional<Frame> waitFor(std::function<bool(const Frame&)> match = nullptr) {
    for (WaitBudget budget; budget.left();) {
      if (std::optional<Frame> found = takeQueued<Frame>(match)) return found;
      if (!budget.spend(readSome())) return takeQueued<Frame>(match);
    }
    return std::nullopt;
  }
  // The first already queued frame of type Frame that `match` accepts, without reading more.
  template <typename Frame>
  std::optional<Frame> takeQueued(std::function<bool(const Frame&)> match = nullptr) {
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      const Frame* frame = std::get_if<Frame>(&*it);
      if (frame && (!match || match(*frame))) {
        Frame found = *frame;
        queued_.erase(it);
        return found;
      }
    }
    return std::nullopt;
  }
  // Queued frames of type Frame (after a sync, every frame the server has sent so far).
  template <typename Frame>
  size_t queuedCount() const {
    size_t count = 0;
    for (const platform::PushServerFrame& frame : queued_) count += std::holds_alternative<Frame>(frame);
    return count;
  }
  void clearQueue() { queued_.clear(); }

  // True once the server has closed the connection (reading to its end, bounded).
  bool waitForClose();
  bool isConnected() const { return fd_.valid() && !closed_; }

  const hvx::Data& token() const { return token_; }
  const hvx::Data& certificate() const { return certificate_; }
  const hvx::Data& publicKey() const { return publicKey_; }
  const hvx::crypto::KeyRef& key() const { return key_; }
  const std::optional<platform::PushRefusedFrame>& refused() const { return refused_; }

 private:
  enum class ReadOutcome {
    read,  // bytes came (perhaps no whole frame yet)
    idle,  // nothing came within one poll
    ended  // the connection has ended, or its frames do not decode
  };
  // What one wait may still spend.
  class WaitBudget {
   public:
    bool left() const { return idlePolls_ <= kMaxPolls && reads_ <= kMaxReads; }
    // False when the wait must stop at once: the connection has ended.
    bool spend(ReadOutcome outcome) {
      if (outcome == ReadOutcome::ended) return false;
      ++(outcome == ReadOutcome::idle ? idlePolls_ : reads_);
      return true;
    }

   private:
    int idlePolls_ = 0;
    int reads_ = 0;
  };
  ReadOutcome readSome();

  hvx::crypto::KeyRef key_;
  hvx::Data publicKey_;
  hvx::UniqueFd fd_;
  platform::PushFrameReader reader_;
  std::deque<platform::PushServerFrame> queued_;
  hvx::Data nonce_;
  hvx::Data token_;
  hvx::Data certificate_;
  std::optional<platform::PushRefusedFrame> refused_;
  uint64_t nextId_ = 1;
  bool closed_ = false;
};

}  // namespace hvx::test
