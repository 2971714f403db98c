#include "platform/client/BlockingServiceConnection.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/client/BlockingWait.h"

namespace hvx::client {

struct BlockingServiceConnection::Inbox {
  std::mutex mutex;
  std::condition_variable signal;
  std::deque<platform::IpcMessage> events;
  bool ended = false;
  std::string endReason;
};

namespace {

platform::Queue newClientQueue() {
  static std::atomic<uint64_t> counter{0};
  return platform::Queue::serial("com.vexlo.hvx.client." + std::to_string(++counter), platform::QualityOfService::Default,
                                 "hvx-client");
}

struct ReplySlot {
  std::mutex mutex;
  std::condition_variable signal;
  std::optional<platform::IpcReply> reply;
};

}  // namespace

std::unique_ptr<BlockingServiceConnection> BlockingServiceConnection::connect(std::string_view endpointName,
                                                                              std::string* error) {
  auto inbox = std::make_shared<Inbox>();
  std::unique_ptr<ServiceConnection> connection = ServiceConnection::connect(
      endpointName, newClientQueue(),
      [inbox](platform::IpcMessage& message) {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->events.push_back(std::move(message));
        inbox->signal.notify_all();
      },
      [inbox](const std::string& reason) {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->ended = true;
        inbox->endReason = reason;
        inbox->signal.notify_all();
      },
      error);
  if (!connection) return nullptr;
  return std::unique_ptr<BlockingServiceConnection>(new BlockingServiceConnection(std::move(connection), inbox));
}

BlockingServiceConnection::BlockingServiceConnection(std::unique_ptr<ServiceConnection> connection,
                                                     std::shared_ptr<Inbox> inbox)
    : connection_(std::move(connection)), inbox_(std::move(inbox)) {}

BlockingServiceConnection::~BlockingServiceConnection() = default;

bool BlockingServiceConnection::send(platform::IpcMessage message) { return connection_->send(std::move(message)); }

platform::IpcReply BlockingServiceConnection::sendWithReply(platform::IpcMessage message, double timeoutSeconds) {
  auto slot = std::make_shared<ReplySlot>();
  connection_->sendWithReply(std::move(message), [slot](platform::IpcReply& reply) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->reply = std::move(reply);
    slot->signal.notify_all();
  });
  if (!waitBounded(slot->mutex, slot->signal, [&] { return slot->reply.has_value(); }, timeoutSeconds)) {
    platform::IpcReply timedOut;
    timedOut.error = "no reply within the time bound";
    return timedOut;
  }
  std::lock_guard<std::mutex> lock(slot->mutex);
  return std::move(*slot->reply);
}

std::optional<platform::IpcMessage> BlockingServiceConnection::nextEvent(double timeoutSeconds, std::string* error) {
  waitBounded(inbox_->mutex, inbox_->signal, [&] { return !inbox_->events.empty() || inbox_->ended; },
              timeoutSeconds);
  std::lock_guard<std::mutex> lock(inbox_->mutex);
  if (!inbox_->events.empty()) {
    platform::IpcMessage message = std::move(inbox_->events.front());
    inbox_->events.pop_front();
    return message;
  }
  if (error) *error = inbox_->ended ? "connection ended: " + inbox_->endReason : "no event within the time bound";
  return std::nullopt;
}

bool BlockingServiceConnection::waitForDisconnect(double timeoutSeconds) {
  return waitBounded(inbox_->mutex, inbox_->signal, [&] { return inbox_->ended; }, timeoutSeconds);
}

void BlockingServiceConnection::close() { connection_->close(); }

bool BlockingServiceConnection::isConnected() const { return connection_->isConnected(); }

const platform::AuditToken& BlockingServiceConnection::endpointToken() const { return connection_->endpointToken(); }

}  // namespace hvx::client
