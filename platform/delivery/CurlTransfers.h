#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/runtime/Queue.h"
#include "platform/value/Data.h"

namespace platform {
class ReadSource;
class Timer;
}  // namespace platform

namespace hvx::delivery {

// One POST (or, with `method`, another request with a body, such as PUT; "GET" sends no body) as
// the transfers send it.
struct TransferRequest {
  std::string url;
  std::string method;  // POST when empty
  std::vector<std::string> headerLines;  // "Name: value", checked by the caller
  std::string userAgent;                 // none when empty
  hvx::Data body;
  double timeoutSeconds = 30;
  // Plain http: every address the connection would use must be a loopback address.
  bool loopbackOnly = false;
  // Why a connection to an address may not be made (empty: it may); asked for every connection
  // libcurl opens when set. A refusal fails the transfer with CURLE_COULDNT_CONNECT.
  std::function<std::string(const struct sockaddr*, socklen_t)> addressRefusal;
  long httpVersion = CURL_HTTP_VERSION_NONE;  // CURLOPT_HTTP_VERSION
  bool waitForMultiplexing = false;           // CURLOPT_PIPEWAIT
  bool forbidReuse = false;                   // CURLOPT_FORBID_REUSE and CURLOPT_FRESH_CONNECT
  long keepAliveSeconds = 0;                  // TCP keep-alive idle and interval; off when 0
  std::string interfaceName;                  // CURLOPT_INTERFACE "if!NAME" when not empty
  size_t maxBodyBytes = 0;                    // kMaxResponseBodyBytes when 0
};

// How one transfer ended.
struct TransferResult {
  CURLcode code = CURLE_OK;
  int64_t httpStatus = 0;       // 0 when no status line came
  std::string contentEncoding;  // of the answer, as sent
  hvx::Data body;
  bool timedOut = false;         // the request's own time-out ran out (code is then meaningless)
  bool bodyTooLarge = false;     // the answer grew past kMaxResponseBodyBytes; the transfer stopped
  bool refusedAddress = false;   // a loopback-only transfer would have connected elsewhere
  int64_t osErrno = 0;
  std::string errorText;
  // The last response's header lines as sent (name, value), its HTTP version ("1.1", "2"; empty
  // without a response) and the redirect it names (CURLINFO_REDIRECT_URL; empty when none).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string httpVersion;
  std::string redirectURL;
  int64_t bytesSent = 0;      // request headers and body
  int64_t bytesReceived = 0;  // response headers and body
};

// libcurl's multi interface on one serial queue: its sockets are watched by that queue's own
// io_context (ReadSource::createWatchedByQueue) and its timers and every transfer's time-out are
// platform timers on the queue, so on the test engine a loopback transfer progresses under
// runUntil and a time-out comes when the test advances the clock. Everything but create and
// the destructor runs on the queue. Destroying it ends every transfer without its completion.
// libcurl (and the HTTP stack it opens) is first touched by the first transfer, not by create.
class CurlTransfers : public std::enable_shared_from_this<CurlTransfers> {
 public:
  using Completion = hvx::UniqueFunction<void(TransferResult result)>;

  // Transfers on `queue` (a serial queue). Never null: when libcurl cannot make its multi handle
  // (at the first transfer), every transfer completes at once with CURLE_FAILED_INIT. Any thread.
  static std::shared_ptr<CurlTransfers> create(platform::Queue queue);
  ~CurlTransfers();
  CurlTransfers(const CurlTransfers&) = delete;
  CurlTransfers& operator=(const CurlTransfers&) = delete;

  // Starts a transfer under `id` (unique among those running); `completion` runs once on the
  // queue when it ends, unless it is cancelled first. A transfer libcurl refuses to start
  // completes at once (inside this call) with the code libcurl gave.
  void start(uint64_t id, TransferRequest request, Completion completion);
  // Ends the transfer without calling its completion; nothing for an id not running.
  void cancel(uint64_t id);

  // Connections libcurl keeps to one host at once (CURLMOPT_MAX_HOST_CONNECTIONS; 0 no limit),
  // for every transfer of this object.
  void setMaxConnectionsPerHost(long count);

  size_t runningCount() const { return transfers_.size(); }
  // Sockets libcurl asked for so far (each connection attempt makes one). Any thread.
  size_t socketsOpened() const { return socketsOpened_.load(); }

  const platform::Queue& queue() const { return queue_; }

 private:
  struct Transfer;

  explicit CurlTransfers(platform::Queue queue);
  // The multi handle, made at the first call; null when libcurl refuses.
  CURLM* multi();

  static int onSocketChange(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
  static int onTimerChange(CURLM* multi, long timeoutMs, void* self);
  static curl_socket_t openSocket(void* transfer, curlsocktype purpose, curl_sockaddr* address);
  static size_t receive(char* data, size_t size, size_t count, void* transfer);
  static size_t receiveHeader(char* data, size_t size, size_t count, void* transfer);

  void watchSocket(curl_socket_t fd, int what);
  void socketReady(curl_socket_t fd, int events);
  void timerFired();
  void timeOut(uint64_t id);
  void collectFinished();
  void finish(uint64_t id, TransferResult result);
  // Takes the transfer out of the multi handle and the table.
  std::unique_ptr<Transfer> detach(uint64_t id);

  const platform::Queue queue_;
  CURLM* multi_ = nullptr;
  bool multiTried_ = false;
  long maxConnectionsPerHost_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::unordered_map<curl_socket_t, std::unique_ptr<platform::ReadSource>> sockets_;
  std::shared_ptr<platform::Timer> curlTimer_;
  std::atomic<size_t> socketsOpened_{0};
};

}  // namespace hvx::delivery
