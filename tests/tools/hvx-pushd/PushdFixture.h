#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/push/PushCodes.h"
#include "platform/push/PushFrames.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/PushTestClient.h"

namespace hvx::test {

inline constexpr const char* kTopic = "com.vexlo.private.test";
inline constexpr int64_t kMessageCommand = 100;
inline constexpr int64_t kStorageRequestCommand = 160;

// A started hvx-pushd and devices that connect to it.
class PushdTest : public ::testing::Test {
 protected:
  // Arguments a suite gives the server after --state DIR.
  virtual std::vector<std::string> serverArguments() const { return {}; }

  void SetUp() override {
    server_ = std::make_unique<PushServerProcess>(HVX_PUSHD, serverArguments());
    ASSERT_TRUE(server_->start()) << "hvx-pushd did not come up";
  }

  PushServerProcess& server() { return *server_; }

  // A device connected with its own key, listening on `topics`, with every frame so far read.
  std::unique_ptr<PushTestClient> device(std::vector<std::string> topics = {kTopic}) {
    auto client = std::make_unique<PushTestClient>();
    EXPECT_TRUE(client->connectAndHello(server_->pushPort()));
    if (!topics.empty()) {
      EXPECT_TRUE(client->publish(std::move(topics)));
    }
    EXPECT_TRUE(client->sync());
    return client;
  }

  // A device the server knows (it connected once) that is not connected now.
  std::unique_ptr<PushTestClient> awayDevice() {
    std::unique_ptr<PushTestClient> client = device({});
    client->disconnect();
    return client;
  }

  // Every answer the server gave one send: the server answers a connection's frames in order,
  // so all of them have come once a ping sent after the send is answered.
  struct Answer {
    int accepted = 0;
    std::vector<platform::PushResponseFrame> responses;
    std::vector<int64_t> results;
  };
  static Answer answerTo(PushTestClient& sender, uint64_t id) {
    Answer answer;
    EXPECT_TRUE(sender.sync());
    while (sender.takeQueued<platform::PushAcceptedFrame>([id](const auto& f) { return f.id == id; })) ++answer.accepted;
    while (auto response = sender.takeQueued<platform::PushResponseFrame>([id](const auto& f) { return f.id == id; })) {
      answer.responses.push_back(*response);
    }
    while (auto result = sender.takeQueued<platform::PushResultFrame>([id](const auto& f) { return f.id == id; })) {
      answer.results.push_back(result->code);
    }
    return answer;
  }
  // The code of the response for `token` among `answer`'s, none when there is none.
  static std::optional<int64_t> responseFor(const Answer& answer, const hvx::Data& token) {
    for (const platform::PushResponseFrame& response : answer.responses) {
      if (response.token == token) return response.code;
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<PushServerProcess> server_;
};

// The value under `key` read as T; none when missing or of another kind.
template <typename T>
std::optional<T> valueAt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? value->as<T>() : std::nullopt;
}

inline hvx::ValueDictionary messageTo(const hvx::Data& token, hvx::Data payload = {1, 2, 3}) {
  return {{"t", token}, {"sP", "mailto:sender@example.com"}, {"P", std::move(payload)}};
}

}  // namespace hvx::test
