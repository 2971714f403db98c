#include "platform/delivery/CurlTransfers.h"

#include <sys/socket.h>

#include <mutex>
#include <string_view>

#include "platform/delivery/DeliveryResponse.h"
#include "platform/delivery/RequestURL.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/ReadSource.h"
#include "platform/runtime/Timer.h"

namespace hvx::delivery {

// Everything libcurl points into during one transfer. It is held by unique_ptr, so its address
// stays the same while the table grows or ownership moves, and the raw pointers given to libcurl
// stay good.
struct CurlTransfers::Transfer {
  Transfer(uint64_t transferID, CurlTransfers* transfers, TransferRequest transferRequest, Completion done)
      : id(transferID), owner(transfers), request(std::move(transferRequest)), completion(std::move(done)) {}
  // The easy handle goes before the header list it refers to. The handle must already be out of
  // the multi handle, which detach and the owner's destructor see to.
  ~Transfer() {
    if (deadline) deadline->invalidate();
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const uint64_t id;
  CurlTransfers* const owner;
  const TransferRequest request;  // the body stays here while libcurl sends it
  // Move this out before destroying the transfer if it is to be called; destroying it in place
  // drops it uncalled.
  Completion completion;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<platform::Timer> deadline;
  // Grows in receive and is moved into the result at the end, so it never holds more than the body
  // limit.
  hvx::Data received;
  bool tooLarge = false;
  bool refusedAddress = false;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

std::shared_ptr<CurlTransfers> CurlTransfers::create(platform::Queue queue) {
  return std::shared_ptr<CurlTransfers>(new CurlTransfers(std::move(queue)));
}

CurlTransfers::CurlTransfers(platform::Queue queue) : queue_(std::move(queue)) {}

CURLM* CurlTransfers::multi() {
  if (multiTried_) return multi_;
  multiTried_ = true;
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  if (!multi_) return nullptr;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlTransfers::onSocketChange);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlTransfers::onTimerChange);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  if (maxConnectionsPerHost_ > 0) curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnectionsPerHost_);
  return multi_;
}

CurlTransfers::~CurlTransfers() {
  if (!multi_) return;
  // Nothing of this object may be called back while libcurl closes its connections.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  sockets_.clear();  // out of the watch set before libcurl closes the descriptors
  if (curlTimer_) curlTimer_->invalidate();
  for (auto& [id, transfer] : transfers_) curl_multi_remove_handle(multi_, transfer->easy);
  transfers_.clear();
  curl_multi_cleanup(multi_);
}

void CurlTransfers::start(uint64_t id, TransferRequest request, Completion completion) {
  auto transfer = std::make_unique<Transfer>(id, this, std::move(request), std::move(completion));
  Transfer* t = transfer.get();
  if (!multi()) {
    TransferResult result;
    result.code = CURLE_FAILED_INIT;
    result.errorText = "libcurl could not make its transfer set";
    t->completion(std::move(result));
    return;
  }
  t->easy = curl_easy_init();
  if (!t->easy) {
    TransferResult result;
    result.code = CURLE_FAILED_INIT;
    result.errorText = "libcurl could not make a transfer";
    t->completion(std::move(result));
    return;
  }
  for (const std::string& line : t->request.headerLines) t->headers = curl_slist_append(t->headers, line.c_str());
  CURL* easy = t->easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
  curl_easy_setopt(easy, CURLOPT_URL, t->request.url.c_str());
  if (t->request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (!t->request.method.empty()) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->request.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(t->request.body.data()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request.body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
  if (!t->request.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, t->request.userAgent.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlTransfers::receive);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlTransfers::openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorBuffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Requests go straight to the server: no proxy from the environment sees them.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlTransfers::receiveHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, t->request.httpVersion);
  if (t->request.waitForMultiplexing) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  if (t->request.forbidReuse) {
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (t->request.keepAliveSeconds > 0) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, t->request.keepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, t->request.keepAliveSeconds);
  }
  const std::string interfaceOption = "if!" + t->request.interfaceName;
  if (!t->request.interfaceName.empty()) curl_easy_setopt(easy, CURLOPT_INTERFACE, interfaceOption.c_str());
  std::weak_ptr<CurlTransfers> weak = weak_from_this();
  t->deadline = platform::Timer::start(queue_, t->request.timeoutSeconds, 0, [weak, id] {
    if (std::shared_ptr<CurlTransfers> self = weak.lock()) self->timeOut(id);
  });
  transfers_.emplace(id, std::move(transfer));
  if (CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK) {
    std::unique_ptr<Transfer> refused = std::move(transfers_[id]);
    transfers_.erase(id);
    TransferResult result;
    result.code = CURLE_FAILED_INIT;
    result.errorText = curl_multi_strerror(code);
    refused->completion(std::move(result));
  }
}

// The returned transfer is destroyed at once, and its completion with it.
void CurlTransfers::cancel(uint64_t id) { detach(id); }

void CurlTransfers::setMaxConnectionsPerHost(long count) {
  maxConnectionsPerHost_ = count < 0 ? 0L : count;
  if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnectionsPerHost_);
}

// Whoever calls this first owns the ending; a later call for the same id gets null. That is what
// keeps a completion from running twice.
std::unique_ptr<CurlTransfers::Transfer> CurlTransfers::detach(uint64_t id) {
  auto found = transfers_.find(id);
  if (found == transfers_.end()) return nullptr;
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  transfers_.erase(found);
  curl_multi_remove_handle(multi_, transfer->easy);
  return transfer;
}

int CurlTransfers::onSocketChange(CURL*, curl_socket_t fd, int what, void* self, void*) {
  static_cast<CurlTransfers*>(self)->watchSocket(fd, what);
  return 0;
}

// Called by libcurl whenever its interest in a socket changes. The first call for a descriptor
// creates its watcher, later ones only switch directions.
void CurlTransfers::watchSocket(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    sockets_.erase(fd);  // cancels the watch before libcurl closes the descriptor
    return;
  }
  auto found = sockets_.find(fd);
  if (found == sockets_.end()) {
    std::weak_ptr<CurlTransfers> weak = weak_from_this();
    std::string error;
    std::unique_ptr<platform::ReadSource> source = platform::ReadSource::createWatchedByQueue(
        fd, queue_,
        [weak, fd] {
          if (std::shared_ptr<CurlTransfers> self = weak.lock()) self->socketReady(fd, CURL_CSELECT_IN);
        },
        [weak, fd] {
          if (std::shared_ptr<CurlTransfers> self = weak.lock()) self->socketReady(fd, CURL_CSELECT_OUT);
        },
        &error);
    if (!source) {
      // The transfer then ends by its time-out.
      QLWarn("HTTP delivery cannot watch socket %d: %@", static_cast<int64_t>(fd), error);
      return;
    }
    found = sockets_.emplace(fd, std::move(source)).first;
  }
  // CURL_POLL_INOUT has both bits and turns both directions on; CURL_POLL_OUT alone turns reading
  // off again.
  found->second->setReading(what & CURL_POLL_IN);
  found->second->setWriting(what & CURL_POLL_OUT);
}

// libcurl does not announce finished transfers by itself, so each action is followed by a look at
// its message queue. The calling watcher holds a strong pointer, so a completion may drop the last
// outside reference.
void CurlTransfers::socketReady(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  collectFinished();
}

int CurlTransfers::onTimerChange(CURLM*, long timeoutMs, void* self) {
  auto* transfers = static_cast<CurlTransfers*>(self);
  // A negative time means libcurl wants no wake-up at all.
  if (timeoutMs < 0) {
    if (transfers->curlTimer_) transfers->curlTimer_->invalidate();
    transfers->curlTimer_.reset();
    return 0;
  }
  if (!transfers->curlTimer_) {
    std::weak_ptr<CurlTransfers> weak = transfers->weak_from_this();
    transfers->curlTimer_ = platform::Timer::createUnarmed(transfers->queue_, 0, [weak] {
      if (std::shared_ptr<CurlTransfers> strong = weak.lock()) strong->timerFired();
    });
  }
  // Milliseconds become seconds: 1500 gives 1.5. Even 0 goes through the timer, because libcurl
  // must not be called again from inside its own callback.
  transfers->curlTimer_->setFireTimeInterval(static_cast<double>(timeoutMs) / 1000.0);
  return 0;
}

void CurlTransfers::timerFired() {
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  collectFinished();
}

// Detaching first makes a late finish impossible. The completion is moved out and the transfer
// destroyed before the call, so the completion can start or cancel transfers freely.
void CurlTransfers::timeOut(uint64_t id) {
  std::unique_ptr<Transfer> transfer = detach(id);
  if (!transfer) return;
  TransferResult result;
  result.code = CURLE_OPERATION_TIMEDOUT;
  result.timedOut = true;
  result.errorText = "no answer within the time-out";
  Completion completion = std::move(transfer->completion);
  transfer.reset();
  completion(std::move(result));
}

// Completions run inside this loop and may change the table, so no iterator is kept across rounds;
// each round asks libcurl afresh.
void CurlTransfers::collectFinished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
    if (!t) continue;
    // The message does not survive removing its handle: read it first.
    TransferResult result;
    result.code = message->data.result;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    result.httpStatus = status;
    long osErrno = 0;
    curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &osErrno);
    result.osErrno = osErrno;
    curl_header* encoding = nullptr;
    // The header belongs to the easy handle, so its value is copied before detach. The -1 picks
    // the last request made on the handle.
    if (curl_easy_header(t->easy, "Content-Encoding", 0, CURLH_HEADER, -1, &encoding) == CURLHE_OK && encoding) {
      result.contentEncoding = encoding->value;
    }
    result.bodyTooLarge = t->tooLarge;
    result.refusedAddress = t->refusedAddress;
    // The buffer holds the more detailed text but may stay empty; the general text for the code
    // then stands in.
    result.errorText = t->errorBuffer[0] ? std::string(t->errorBuffer) : std::string(curl_easy_strerror(result.code));
    result.body = std::move(t->received);
    result.headers = std::move(t->responseHeaders);
    long version = 0;
    curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
    // Without a status line there was no response, so the version stays empty, as it does for a
    // version not listed here.
    if (status > 0) {
      if (version == CURL_HTTP_VERSION_1_0) result.httpVersion = "1.0";
      else if (version == CURL_HTTP_VERSION_1_1) result.httpVersion = "1.1";
      else if (version == CURL_HTTP_VERSION_2_0) result.httpVersion = "2";
      else if (version == CURL_HTTP_VERSION_3) result.httpVersion = "3";
    }
    char* redirect = nullptr;
    if (curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) result.redirectURL = redirect;
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;
    long requestSize = 0;
    long headerSize = 0;
    curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &requestSize);
    curl_easy_getinfo(t->easy, CURLINFO_HEADER_SIZE, &headerSize);
    result.bytesSent = static_cast<int64_t>(uploaded) + requestSize;
    // The download count covers the body only, so the headers are added: a body of 500 bytes with
    // 120 of headers gives 620.
    result.bytesReceived = static_cast<int64_t>(downloaded) + headerSize;
    std::unique_ptr<Transfer> transfer = detach(t->id);
    Completion completion = std::move(transfer->completion);
    transfer.reset();
    completion(std::move(result));
  }
}

// Runs after name resolution, with the actual address, so a host name that resolves to a
// disallowed address is caught here. Returning CURL_SOCKET_BAD fails this connection attempt;
// refused addresses are not counted as sockets.
curl_socket_t CurlTransfers::openSocket(void* transferData, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(transferData);
  if (t->request.loopbackOnly && !isLoopbackAddress(&address->addr, address->addrlen)) {
    t->refusedAddress = true;
    return CURL_SOCKET_BAD;
  }
  if (t->request.addressRefusal) {
    const std::string refusal = t->request.addressRefusal(&address->addr, address->addrlen);
    if (!refusal.empty()) {
      t->refusedAddress = true;
      return CURL_SOCKET_BAD;
    }
  }
  // Atomic because socketsOpened may be read from another thread.
  t->owner->socketsOpened_.fetch_add(1);
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t CurlTransfers::receive(char* data, size_t size, size_t count, void* transferData) {
  auto* t = static_cast<Transfer*>(transferData);
  const size_t length = size * count;
  const size_t limit = t->request.maxBodyBytes ? t->request.maxBodyBytes : kMaxResponseBodyBytes;
  // A body of exactly the limit passes. With a limit of 10 and 8 bytes held, a chunk of 2 is kept,
  // while one of 3 is dropped whole and ends the transfer.
  if (t->received.size() + length > limit) {
    t->tooLarge = true;
    return 0;  // libcurl stops the transfer
  }
  t->received.insert(t->received.end(), data, data + length);
  return length;
}

size_t CurlTransfers::receiveHeader(char* data, size_t size, size_t count, void* transferData) {
  auto* t = static_cast<Transfer*>(transferData);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts the headers of a new response (after a 100 Continue, say).
  if (line.substr(0, 5) == "HTTP/") {
    t->responseHeaders.clear();
    return length;
  }
  const size_t colon = line.find(':');
  // Lines without a name, such as the blank one ending the headers, are skipped. Returning the
  // full length still matters: any other value makes libcurl abort the transfer.
  if (colon == std::string_view::npos || colon == 0) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->responseHeaders.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return length;
}

}  // namespace hvx::delivery
