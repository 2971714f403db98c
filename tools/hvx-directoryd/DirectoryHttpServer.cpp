#include "tools/hvx-directoryd/DirectoryHttpServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>

#include "platform/gzip/Gzip.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "tools/common/AdminProtocol.h"
#include "tools/common/LoopbackHttp.h"
#include "tools/hvx-directoryd/DirectoryValues.h"

namespace hvx::directoryd {
namespace {

using Request = httplib::Request;
using Response = httplib::Response;

constexpr const char* kPlistContentType = "application/x-vexlo-plist";

void sendPlist(Response& response, const DirectoryAnswer& answer) {
  response.status = answer.httpStatus;
  // No body is sent as zero bytes with the fault's or service's status, which is not the same as
  // an empty dictionary. If the writer fails below, status 500 replaces the answer's own.
  if (!answer.body) {
    response.set_content("", kPlistContentType);
    return;
  }
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(*answer.body));
  if (!encoded) {
    response.status = 500;
    return;
  }
  response.set_content(std::string(encoded.bytes->begin(), encoded.bytes->end()), kPlistContentType);
}

void sendAdmin(Response& response, const DirectoryAnswer& answer) {
  response.status = answer.httpStatus;
  // Unlike sendPlist, an answer without a body goes out as an empty dictionary, so admin clients
  // can decode it as usual.
  response.set_content(hvx::tools::AdminProtocol::encode(answer.body.value_or(hvx::ValueDictionary())),
                       hvx::tools::AdminProtocol::kContentType);
}

hvx::delivery::RequestHeaders headersOf(const Request& request) {
  hvx::delivery::RequestHeaders headers;
  // HTTP header names ignore case, so lower-case names give later lookups one spelling. A repeated
  // header keeps only one of its values.
  for (const auto& [name, value] : request.headers) headers[lowercased(name)] = value;
  return headers;
}

// The body as the client sent it: cpp-httplib inflates a gzipped body, and the project's gzip
// gives the same bytes again for the same content, which the signatures cover.
std::optional<hvx::Data> bodyAsSent(const Request& request, const std::string& content) {
  hvx::Data bytes(content.begin(), content.end());
  if (lowercased(request.get_header_value("Content-Encoding")) != "gzip") return bytes;
  return hvx::gzip::compress(bytes);
}

// Resets the TCP connection that carried `request` (a RST, as a server or a middlebox that drops
// it would): its socket is the one of this process whose ports are the request's. True when one
// was found. Disconnecting it (connect with AF_UNSPEC) aborts the connection and leaves the
// descriptor to cpp-httplib, whose writes then fail and which closes it.
bool resetConnectionOf(const Request& request) {
  DIR* descriptors = ::opendir("/proc/self/fd");
  if (!descriptors) return false;
  bool reset = false;
  while (dirent* entry = ::readdir(descriptors)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(descriptors)) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != request.local_port ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        ntohs(peer.sin_port) != request.remote_port) {
      continue;
    }
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    reset = ::connect(static_cast<int>(fd), &unspecified, sizeof unspecified) == 0;
    break;
  }
  ::closedir(descriptors);
  return reset;
}

}  // namespace

DirectoryHttpServer::DirectoryHttpServer(DirectoryService& service) : service_(service) {}

std::unique_ptr<DirectoryHttpServer> DirectoryHttpServer::start(DirectoryService& service, std::string adminToken,
                                                                uint16_t port, std::string* error,
                                                                AttachmentStore* attachments) {
  std::unique_ptr<DirectoryHttpServer> server(new DirectoryHttpServer(service));
  server->adminToken_ = std::move(adminToken);
  server->attachments_ = attachments;
  server->http_ = std::make_unique<httplib::Server>();
  // The server takes ownership of the pool. A held or delayed request occupies one of the kThreads
  // workers for its whole wait, so kThreads limits how many can wait while others are served.
  server->http_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server->http_->set_payload_max_length(kMaxRequestBodyBytes);
  server->http_->set_read_timeout(kSocketTimeoutSeconds, 0);
  server->http_->set_write_timeout(kSocketTimeoutSeconds, 0);
  server->http_->set_keep_alive_timeout(kSocketTimeoutSeconds);
  server->http_->set_tcp_nodelay(true);
  // cpp-httplib tries handlers in the order they were registered, so these come ahead of the broad
  // POST pattern in route().
  server->routeAttachments();
  server->route();
  // Binding on the caller's thread lets start report a port that cannot be used. port_ is set
  // before the listener thread starts, and the handlers read it without a lock.
  server->port_ = hvx::tools::bindLoopback(*server->http_, port);
  if (server->port_ == 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
    return nullptr;
  }
  // The thread uses a plain pointer to the object http_ owns; the destructor joins the thread
  // before that object is freed.
  httplib::Server* http = server->http_.get();
  server->thread_ = std::thread([http] { http->listen_after_bind(); });
  return server;
}

DirectoryHttpServer::~DirectoryHttpServer() {
  {
    // The flag changes under the mutex so that a waiter about to sleep cannot miss it. Waiters
    // must be woken before the join, because the listener returns only after its pool's workers
    // have finished.
    std::lock_guard<std::mutex> lock(holdMutex_);
    stopping_ = true;
  }
  holdChanged_.notify_all();
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

// Must be called without serviceMutex_. A hold takes precedence: when an answer has both a hold
// and a delay, the delay is ignored.
void DirectoryHttpServer::wait(const DirectoryAnswer& answer) {
  std::unique_lock<std::mutex> lock(holdMutex_);
  if (answer.hold) {
    // A waiter leaves once the counter differs from the value it saw on arrival. If a release
    // moves it from 4 to 5, a request that arrives afterwards remembers 5 and waits for the next
    // release. Without one, the hold ends after kMaxHoldSeconds.
    const uint64_t releases = releases_;
    ++held_;
    holdChanged_.wait_for(lock, std::chrono::seconds(kMaxHoldSeconds),
                          [&] { return stopping_ || releases_ != releases; });
    --held_;
  } else if (answer.delaySeconds > 0) {
    // A release also wakes this wait, but the predicate puts it back to sleep; only shutdown cuts
    // a delay short.
    holdChanged_.wait_for(lock, std::chrono::duration<double>(answer.delaySeconds), [&] { return stopping_; });
  }
}

void DirectoryHttpServer::releaseHeld() {
  {
    std::lock_guard<std::mutex> lock(holdMutex_);
    ++releases_;
  }
  holdChanged_.notify_all();
}

void DirectoryHttpServer::route() {
  http_->Get(R"(/bag/(\d))", [this](const Request& request, Response& response) {
    std::optional<hvx::ValueDictionary> bag;
    {
      std::lock_guard<std::mutex> lock(serviceMutex_);
      bag = service_.bag(std::stoll(request.matches[1]), port_);
    }
    if (!bag) return sendAdmin(response, {404, hvx::ValueDictionary{{"error", "no such bag"}}});
    sendAdmin(response, {200, *bag});
  });

  auto admin = [this](auto operation) {
    return [this, operation](const Request& request, Response& response) {
      if (!hvx::tools::AdminProtocol::authorized(request.get_header_value("Authorization"), adminToken_)) {
        return sendAdmin(response, {401, hvx::ValueDictionary{{"error", "the admin token is missing or wrong"}}});
      }
      std::string error;
      std::optional<hvx::ValueDictionary> body = hvx::tools::AdminProtocol::decode(request.body, &error);
      if (!body) return sendAdmin(response, DirectoryAnswer::badRequest(error));
      DirectoryAnswer answer;
      {
        std::lock_guard<std::mutex> lock(serviceMutex_);
        answer = operation(request, *body);
      }
      sendAdmin(response, answer);
    };
  };
  using Body = const hvx::ValueDictionary&;
  DirectoryService& s = service_;
  http_->Get("/admin/status", admin([this, &s](const Request&, Body) { return s.adminStatus(port_); }));
  http_->Get("/admin/accounts", admin([&s](const Request&, Body) { return s.adminAccounts(); }));
  http_->Post("/admin/accounts", admin([&s](const Request&, Body body) { return s.adminAddAccount(body); }));
  http_->Post("/admin/handles", admin([&s](const Request&, Body body) { return s.adminAddHandle(body); }));
  http_->Post("/admin/devices", admin([&s](const Request&, Body body) { return s.adminAddDevice(body); }));
  http_->Get("/admin/registrations", admin([&s](const Request&, Body) { return s.adminRegistrations(); }));
  http_->Get("/admin/vetting", admin([&s](const Request&, Body) { return s.adminVettingTokens(); }));
  http_->Get("/admin/requests", admin([&s](const Request& request, Body) {
    uint64_t since = 0;
    if (request.has_param("since")) {
      const std::string text = request.get_param_value("since");
      if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
        return DirectoryAnswer::badRequest("\"since\" must be a sequence number");
      }
      since = std::stoull(text);
    }
    return s.adminRequests(since);
  }));
  http_->Get("/admin/faults", admin([&s](const Request&, Body) { return s.adminFaults(); }));
  http_->Post("/admin/faults", admin([&s](const Request&, Body body) { return s.adminSetFault(body); }));
  http_->Post("/admin/faults/clear", admin([&s](const Request&, Body) { return s.adminClearFaults(); }));
  http_->Post("/admin/bag", admin([&s](const Request&, Body body) { return s.adminSetBagKeys(body); }));
  http_->Post("/admin/pushes/reregister", admin([&s](const Request&, Body body) { return s.adminPushReregister(body); }));
  http_->Post("/admin/pushes/reload-bag", admin([&s](const Request&, Body body) { return s.adminPushReloadBag(body); }));
  http_->Post("/admin/release", admin([this](const Request&, Body) {
    size_t held = 0;
    {
      std::lock_guard<std::mutex> lock(holdMutex_);
      held = held_;
    }
    releaseHeld();
    return DirectoryAnswer{200, hvx::ValueDictionary{{"released", static_cast<int64_t>(held)}}};
  }));

  // The directory requests and the carrier endpoint: the body read within the bound (after
  // inflating), then decoded and answered. cpp-httplib tries handlers that read their own
  // content before all others, so the pattern leaves the admin paths out.
  http_->Post(R"(/((?!admin/)[a-z0-9/-]+))", [this](const Request& request, Response& response,
                                         const httplib::ContentReader& reader) {
    const std::string path = request.matches[1];
    const bool carrier = path == "carrier/sms";
    if (!carrier && !DirectoryService::isRequestKey(path)) {
      return sendPlist(response, {404, hvx::ValueDictionary{{"error", "no such request"}}});
    }
    std::string content;
    bool tooLarge = false;
    reader([&](const char* data, size_t length) {
      if (content.size() + length > kMaxInflatedBodyBytes) {
        tooLarge = true;
        return false;
      }
      content.append(data, length);
      return true;
    });
    if (tooLarge) return sendPlist(response, {413, hvx::ValueDictionary{{"error", "the body is too large"}}});
    std::optional<hvx::Data> sent = bodyAsSent(request, content);
    if (!sent) return sendPlist(response, {500, hvx::ValueDictionary{{"error", "the body cannot be read"}}});
    RawDirectoryRequest raw{path, {}, headersOf(request), std::move(*sent)};
    const size_t question = request.target.find('?');
    if (question != std::string::npos) raw.queryString = request.target.substr(question + 1);
    DirectoryRequestDecoding decoded = decodeDirectoryRequest(raw);
    if (!decoded.request) return sendPlist(response, DirectoryAnswer::badRequest(decoded.error));
    DirectoryAnswer answer;
    {
      std::lock_guard<std::mutex> lock(serviceMutex_);
      answer = carrier ? service_.carrierSMS(decoded.request->body) : service_.handle(*decoded.request);
    }
    wait(answer);
    if (answer.reset && resetConnectionOf(request)) {
      response.status = 500;  // never written: the connection is gone
      return;
    }
    sendPlist(response, answer);
  });
}

}  // namespace hvx::directoryd
