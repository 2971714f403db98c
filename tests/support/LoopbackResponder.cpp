#include "tests/support/LoopbackResponder.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>

#include "platform/gzip/Gzip.h"
#include "platform/plist/BinaryPlistWriter.h"

#if defined(__SANITIZE_THREAD__)
// cpp-httplib is Debian's prebuilt library, without ThreadSanitizer's instrumentation: its own
// locking is invisible to it, so what it reports inside the library is not a race.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif

namespace hvx::test {
namespace {

constexpr auto kMaxWait = std::chrono::seconds(20);

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

std::string plistOf(const hvx::ValueDictionary& dictionary) {
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(dictionary));
  return encoded ? std::string(encoded.bytes->begin(), encoded.bytes->end()) : std::string();
}

}  // namespace

std::string statusDictionaryPlist(int64_t status) {
  hvx::ValueDictionary dictionary;
  dictionary.set("status", hvx::Value(status));
  return plistOf(dictionary);
}

LoopbackResponder::LoopbackResponder() : server_(std::make_unique<httplib::Server>()) {
  // Held requests each keep a thread.
  server_->new_task_queue = [] { return new httplib::ThreadPool(24); };
  // An answer goes out in two writes (head, body): without this the second waits for the
  // client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // A client may keep its connection for many requests (the benchmark's do).
  server_->set_keep_alive_max_count(100000);
  server_->Post(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request.matches[1], &request, &response);
  });
  server_->Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request.matches[1], &request, &response);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost (and the join would wait for ever); the thread
  // starts within microseconds.
  for (long spins = 0; !server_->is_running() && spins < 100'000'000; ++spins) std::this_thread::yield();
}

LoopbackResponder::~LoopbackResponder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackResponder::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void LoopbackResponder::answer(const std::string& path, Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[path] = std::move(answer);
}

void LoopbackResponder::answerHeaders(const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard<std::mutex> lock(mutex_);
  answerHeaders_[path] = std::move(headers);
}

std::vector<LoopbackResponder::Request> LoopbackResponder::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t LoopbackResponder::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

size_t LoopbackResponder::heldCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

size_t LoopbackResponder::maxHeldAtOnce() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxHeld_;
}

void LoopbackResponder::releaseHeld() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseLocked();
  }
  changed_.notify_all();
}

void LoopbackResponder::releaseLocked() {
  ++releases_;
  // Released at once, though their threads may wake much later: a request that comes in
  // meanwhile must not count them as still held.
  held_ = 0;
}

void LoopbackResponder::handle(const std::string& path, const void* requestData, void* responseData) {
  const auto& request = *static_cast<const httplib::Request*>(requestData);
  auto& response = *static_cast<httplib::Response*>(responseData);
  Request recorded;
  recorded.method = request.method;
  recorded.path = path;
  const size_t question = request.target.find('?');
  if (question != std::string::npos) recorded.queryString = request.target.substr(question + 1);
  for (const auto& [name, value] : request.headers) recorded.headers[lowercase(name)] = value;
  recorded.inflatedBody = request.body;
  recorded.body = request.body;
  auto encoding = recorded.headers.find("content-encoding");
  if (encoding != recorded.headers.end() && encoding->second == "gzip") {
    std::optional<hvx::Data> compressed = hvx::gzip::compress(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.body.data()), request.body.size()));
    recorded.body = compressed ? std::string(compressed->begin(), compressed->end()) : std::string();
  }

  Answer answer;
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(std::move(recorded));
    auto found = answers_.find(path);
    if (auto headers = answerHeaders_.find(path); headers != answerHeaders_.end()) extraHeaders = headers->second;
    answer = found != answers_.end() ? found->second : Answer{200, plistOf({}), {}, false, 0, false};
    if (answer.hold || answer.releaseWhenHeld > 0) {
      const uint64_t releasesBefore = releases_;
      ++held_;
      maxHeld_ = std::max(maxHeld_, held_);
      if (answer.releaseWhenHeld > 0 && held_ >= answer.releaseWhenHeld) releaseLocked();
      changed_.notify_all();
      changed_.wait_for(lock, kMaxWait, [&] { return stopping_ || releases_ != releasesBefore; });
      if (releases_ == releasesBefore) --held_;  // left unreleased (stopping, or the wait's bound)
    }
  }
  response.status = answer.status;
  if (answer.dropConnection) {
    response.set_content_provider(1024, "application/x-vexlo-plist",
                                  [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (!answer.contentEncoding.empty()) response.set_header("Content-Encoding", answer.contentEncoding);
  for (const auto& [name, value] : extraHeaders) response.set_header(name, value);
  response.set_content(answer.body, "application/x-vexlo-plist");
}

}  // namespace hvx::test
