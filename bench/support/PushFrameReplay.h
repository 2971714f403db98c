#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/push/PushFrameCodec.h"
#include "platform/push/PushFrames.h"
#include "platform/value/Value.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/PushTestClient.h"

namespace hvx::bench {

// The send frames devices wrote to the started hvx-pushd after its frame `since` (its admin
// record of the last frames both ways), in order; `last` gets the newest frame's sequence.
inline std::vector<platform::PushSendFrame> sendFramesSince(const hvx::test::PushServerProcess& server, int64_t since,
                                                            int64_t* last) {
  std::vector<platform::PushSendFrame> sends;
  hvx::pushd::AdminClient::Reply reply = server.admin().get("/admin/frames?since=" + std::to_string(since));
  *last = hvx::Value(reply.body).get<int64_t>("last").value_or(since);
  const hvx::Value* frames = reply.body.find("frames");
  if (!frames || !frames->arrayValue()) return sends;
  for (const hvx::Value& entry : *frames->arrayValue()) {
    const hvx::Value* frame = entry.find("frame");
    if (entry.get<std::string>("direction") != "in" || !frame || !frame->dictionaryValue()) continue;
    std::optional<platform::PushClientFrame> decoded = platform::decodePushClientFrame(*frame->dictionaryValue());
    if (const auto* send = decoded ? std::get_if<platform::PushSendFrame>(&*decoded) : nullptr) sends.push_back(*send);
  }
  return sends;
}

// The raw half of a send benchmark: a device connection of its own to hvx-pushd that writes one
// copy of a device's send frames per iteration, encoded beforehand (each copy with ids of its
// own, rising on the connection as the server expects), and reads the server's result for the
// copy's last frame.
class RawPushReplay {
 public:
  // Connected and every copy encoded; false (with `error`) when not.
  bool prepare(uint16_t port, const std::vector<platform::PushSendFrame>& frames, benchmark::IterationCount copies,
               std::string* error) {
    if (frames.empty()) return fail(error, "no frames to copy");
    if (!client_.connectAndHello(port)) return fail(error, "no raw connection to hvx-pushd");
    framesPerCopy_ = frames.size();
    uint64_t id = kFirstID;
    for (benchmark::IterationCount i = 0; i < copies; ++i) {
      hvx::Data batch;
      for (platform::PushSendFrame frame : frames) {
        frame.id = ++id;
        std::optional<hvx::Data> bytes = platform::encodePushFrame(platform::pushFrameDictionary(frame));
        if (!bytes) return fail(error, "a frame does not encode");
        batch.insert(batch.end(), bytes->begin(), bytes->end());
      }
      batches_.push_back(std::move(batch));
    }
    return true;
  }

  // Writes the next `count` copies back to back, at most kWindow copies ahead of their results,
  // and waits for the result of the last one; false when a write failed or a result did not come.
  bool sendPipelined(size_t count) {
    if (next_ + count > batches_.size()) return false;
    const size_t first = next_;
    size_t written = 0;
    for (size_t answered = 0; answered < count; ++answered) {
      for (; written < count && written - answered < kWindow; ++written) {
        if (!client_.sendBytes(batches_[first + written])) return false;
      }
      const uint64_t lastID = kFirstID + (first + answered + 1) * framesPerCopy_;
      if (!client_.waitFor<platform::PushResultFrame>([&](const platform::PushResultFrame& r) { return r.id == lastID; })) {
        return false;
      }
    }
    next_ += count;
    client_.clearQueue();
    return true;
  }

  // Writes the next copy and waits for the result of its last frame; false when it did not come.
  bool sendNext() {
    if (next_ >= batches_.size()) return false;
    const uint64_t lastID = kFirstID + (next_ + 1) * framesPerCopy_;
    if (!client_.sendBytes(batches_[next_++])) return false;
    const bool answered =
        client_.waitFor<platform::PushResultFrame>([&](const platform::PushResultFrame& r) { return r.id == lastID; })
            .has_value();
    client_.clearQueue();
    return answered;
  }

 private:
  static constexpr uint64_t kFirstID = 1000;
  static constexpr size_t kWindow = 100;  // copies written ahead of their results
  static bool fail(std::string* error, const char* what) {
    *error = what;
    return false;
  }
  hvx::test::PushTestClient client_;
  std::vector<hvx::Data> batches_;
  size_t framesPerCopy_ = 0;
  size_t next_ = 0;
};

}  // namespace hvx::bench
