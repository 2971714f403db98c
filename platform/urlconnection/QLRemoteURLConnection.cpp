/*
 * Loads one http or https URL over the libcurl transfers and follows redirects itself, so that
 * each hop passes the same checks. load() starts the first hop, startHop checks the URL and starts
 * a transfer, and hopFinished turns the result into a failure, another hop or the response. Apart
 * from cancel(), the endings go through complete(), which gives the completion away once. Traffic
 * is also added up per bundle identifier in a process-wide table, which has its own mutex because
 * connections share it.
 */
#include "platform/urlconnection/QLRemoteURLConnection.h"

#include <netdb.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/files/PropertyListFile.h"
#include "platform/interfaces/InterfaceEntry.h"
#include "platform/interfaces/InterfaceKindsFile.h"
#include "platform/log/QLLog.h"
#include "platform/paths/RootDirectory.h"
#include "platform/strings/AsciiCase.h"

namespace platform {

namespace {

// Starts at 1 because cancel() reads 0 as no transfer. One counter serves all connections, since
// they may share a transfers object.
std::atomic<uint64_t> remoteURLConnectionNextTransferID{1};

std::mutex& remoteURLDataUsageMutex() {
  static std::mutex mutex;
  return mutex;
}

// The reference may be used only while remoteURLDataUsageMutex() is held.
std::map<std::string, RemoteURLDataUsage>& remoteURLDataUsageTable() {
  static std::map<std::string, RemoteURLDataUsage> table;
  return table;
}

// The host of `url` in lower case; empty when libcurl cannot parse it.
std::string remoteURLConnectionHost(const std::string& url) {
  // libcurl's own parser is used so that the host checked is the host libcurl reads from the same
  // text.
  CURLU* parsed = curl_url();
  std::string host;
  if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) host = hvx::asciiLowercase(part);
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  return host;
}

// `location` resolved against `base`; empty when it cannot be.
std::string remoteURLConnectionResolve(const std::string& base, const std::string& location) {
  CURLU* parsed = curl_url();
  std::string resolved;
  // Setting a URL on a handle that already has one resolves a relative reference: "c" against the
  // path "/a/b" gives "/a/c", while a full URL replaces the base.
  if (parsed && curl_url_set(parsed, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK && text) resolved = text;
    curl_free(text);
  }
  curl_url_cleanup(parsed);
  return resolved;
}

// Other 3xx codes, such as 300 and 304, are handed to the caller as ordinary responses.
bool remoteURLConnectionIsRedirect(int64_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

RemoteURLConnectionEnvironment RemoteURLConnectionEnvironment::fromConfiguration(
    std::shared_ptr<hvx::delivery::CurlTransfers> transfers) {
  RemoteURLConnectionEnvironment environment;
  environment.transfers = std::move(transfers);
  std::string reason;
  environment.rules = std::make_shared<RemoteURLAddressRules>(RemoteURLAddressRules::fromConfiguration(&reason));
  if (!reason.empty()) QLWarn("Remote URL setting: %@", reason);
  const PropertyListFile::Result file = PropertyListFile::read(RootDirectory::conf() / "remote-url.plist");
  // If the file cannot be loaded, the suffix list stays empty, and hostAllowed then refuses every
  // host when a service host is required.
  if (file.status == PropertyListFile::Status::loaded) {
    const hvx::Value* list = file.dictionary.find("ServiceHostSuffixes");
    if (list && list->arrayValue()) {
      for (const hvx::Value& entry : *list->arrayValue()) {
        // An empty suffix would match any host that ends in a dot, so it is dropped. The rest go
        // to lower case because hostAllowed compares exactly with a lower-case host.
        if (const std::string* text = entry.stringValue(); text && !text->empty()) {
          environment.serviceHostSuffixes.push_back(hvx::asciiLowercase(*text));
        }
      }
    }
  }
  std::ifstream kindsFile(interfaceKindsFilePath());
  if (kindsFile) {
    std::stringstream text;
    text << kindsFile.rdbuf();
    std::vector<std::string> warnings;
    for (const auto& [name, kinds] : parseInterfaceKindsFile(text.str(), &warnings)) {
      // The first cellular entry wins; with none, the name stays empty, which usesCellular() takes
      // as no such interface.
      if (kinds.functionalType == kInterfaceFunctionalTypeCellular) {
        environment.cellularInterface = name;
        break;
      }
    }
  }
  return environment;
}

std::shared_ptr<QLRemoteURLConnection> QLRemoteURLConnection::create(RemoteURLRequest request, Completion completion,
                                                                     RemoteURLConnectionEnvironment environment) {
  // The object has to be owned by a shared_ptr from the start, because startHop and complete call
  // shared_from_this().
  return std::shared_ptr<QLRemoteURLConnection>(
      new QLRemoteURLConnection(std::move(request), std::move(completion), std::move(environment)));
}

QLRemoteURLConnection::QLRemoteURLConnection(RemoteURLRequest request, Completion completion,
                                             RemoteURLConnectionEnvironment environment)
    : request_(std::move(request)), completion_(std::move(completion)), environment_(std::move(environment)) {}

// Both flags choose the cellular interface when there is one. Without one, load() fails for
// `alwaysForceCellular_`, while `forceCellularIfPossible_` alone goes on without naming an
// interface.
bool QLRemoteURLConnection::usesCellular() const {
  return (alwaysForceCellular_ || forceCellularIfPossible_) && !environment_.cellularInterface.empty();
}

hvx::delivery::TransferRequest QLRemoteURLConnection::transferRequestFor(const std::string& url) const {
  hvx::delivery::TransferRequest transfer;
  transfer.url = url;
  // An empty method means GET, and a timeout of zero or less means 60 seconds.
  transfer.method = request_.method.empty() ? std::string("GET") : request_.method;
  for (const auto& [name, value] : request_.headers) transfer.headerLines.push_back(name + ": " + value);
  transfer.body = request_.body;
  transfer.timeoutSeconds = request_.timeoutSeconds > 0 ? request_.timeoutSeconds : 60;
  std::shared_ptr<const RemoteURLAddressRules> rules = environment_.rules;
  // The lambda holds the rules by shared_ptr, so it does not depend on the connection's lifetime.
  // An empty refusal lets the address through.
  transfer.addressRefusal = [rules](const struct sockaddr* address, socklen_t length) {
    std::string refusal = rules->refusal(address, length);
    if (!refusal.empty()) {
      char text[NI_MAXHOST] = {};
      // NI_NUMERICHOST keeps this to formatting the address; a name lookup here could block the
      // transfer.
      if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) text[0] = '\0';
      QLWarn("Remote URL load refused: %@ is %@", std::string(text), refusal);
    }
    return refusal;
  };
  // Pipelining is HTTP/2 multiplexing: wait for a connection that can carry it.
  transfer.httpVersion = shouldUsePipelining_ ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1;
  transfer.waitForMultiplexing = shouldUsePipelining_;
  transfer.forbidReuse = disableKeepAlive_;
  const int32_t keepAlive = usesCellular() ? keepAliveCell_ : keepAliveWifi_;
  // Switched-off keep-alive and a setting of zero or less both become 0, so no negative number
  // reaches the transfer.
  transfer.keepAliveSeconds = disableKeepAlive_ || keepAlive <= 0 ? 0 : keepAlive;
  if (usesCellular()) transfer.interfaceName = environment_.cellularInterface;
  transfer.maxBodyBytes = kMaxBodyBytes;
  return transfer;
}

bool QLRemoteURLConnection::hostAllowed(const std::string& url) const {
  if (!requireHVXHost_) return true;
  const std::string host = remoteURLConnectionHost(url);
  if (host.empty()) return false;
  for (const std::string& suffix : environment_.serviceHostSuffixes) {
    if (host == suffix) return true;
    // The character before the suffix must be a dot, so that only whole labels match: for
    // "svc.test", "a.svc.test" passes and "mysvc.test" does not.
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        host[host.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

void QLRemoteURLConnection::load() {
  // A connection loads once: a second call does nothing, nor does a call after cancel(), which
  // clears the completion.
  if (started_ || !completion_) return;
  started_ = true;
  if (!environment_.transfers) {
    fail(kRemoteURLErrorTransport, "no transfers");
    return;
  }
  if (alwaysForceCellular_ && environment_.cellularInterface.empty()) {
    fail(kRemoteURLErrorNoCellular, "the device has no cellular interface");
    return;
  }
  // This limit is set on the transfers object, so it also reaches other connections that use the
  // same one.
  if (concurrentConnections_ > 0) environment_.transfers->setMaxConnectionsPerHost(concurrentConnections_);
  startHop(request_.url);
}

// Called for the first URL and again for each redirect, so a redirect cannot lead to a scheme or
// host that the first URL would have been refused for.
void QLRemoteURLConnection::startHop(std::string url) {
  if (!RemoteURLAddressRules::schemeAllowed(url)) {
    fail(kRemoteURLErrorSchemeRefused, "only http and https URLs are loaded");
    return;
  }
  if (remoteURLConnectionHost(url).empty()) {
    fail(kRemoteURLErrorBadURL, "the URL names no host");
    return;
  }
  if (!hostAllowed(url)) {
    fail(kRemoteURLErrorHostNotAllowed, "the host is not one of the service's");
    return;
  }
  // Each hop gets a number of its own, and cancel() uses the latest, which is the one still
  // running.
  transferID_ = remoteURLConnectionNextTransferID.fetch_add(1);
  std::weak_ptr<QLRemoteURLConnection> weak = weak_from_this();
  // The connection holds itself through the transfer until it ends.
  std::shared_ptr<QLRemoteURLConnection> self = shared_from_this();
  hvx::delivery::TransferRequest transfer = transferRequestFor(url);
  environment_.transfers->start(transferID_, std::move(transfer),
                                [self, url](hvx::delivery::TransferResult result) { self->hopFinished(url, std::move(result)); });
}

void QLRemoteURLConnection::hopFinished(const std::string& url, hvx::delivery::TransferResult result) {
  // A result that arrives after cancel() is dropped here, before its bytes are counted.
  if (finished_) return;
  // Counted before the outcome is judged, so failed transfers and each redirect hop add to the
  // usage as well.
  if (!bundleIdentifier_.empty()) {
    std::lock_guard<std::mutex> lock(remoteURLDataUsageMutex());
    RemoteURLDataUsage& usage = remoteURLDataUsageTable()[bundleIdentifier_];
    usage.bytesSent += result.bytesSent;
    usage.bytesReceived += result.bytesReceived;
  }
  // The specific causes are tested before the general curl code, which would otherwise report them
  // as plain transport errors.
  if (result.timedOut) return fail(kRemoteURLErrorTimedOut, result.errorText);
  if (result.bodyTooLarge) return fail(kRemoteURLErrorBodyTooLarge, "the body is larger than a reply can carry");
  if (result.refusedAddress) {
    return fail(kRemoteURLErrorAddressRefused, "the address is of this device or a local network", result.code);
  }
  if (result.code == CURLE_UNSUPPORTED_PROTOCOL) {
    return fail(kRemoteURLErrorSchemeRefused, "only http and https URLs are loaded", result.code);
  }
  if (result.code != CURLE_OK || result.httpStatus == 0) {
    return fail(kRemoteURLErrorTransport, result.errorText, result.code);
  }
  // A redirect status without a target is not an error: it falls through and is delivered as the
  // response.
  if (remoteURLConnectionIsRedirect(result.httpStatus) && !result.redirectURL.empty()) {
    // Raised before the comparison: with a limit of 5 and a count of 5, the next redirect makes 6
    // and fails without another transfer.
    if (++redirects_ > kMaxRedirects) return fail(kRemoteURLErrorTooManyRedirects, "too many redirects");
    std::string next = remoteURLConnectionResolve(url, result.redirectURL);
    if (next.empty()) return fail(kRemoteURLErrorBadURL, "the redirect names no URL");
    // A 303 turns any method into GET, a 301 or 302 only a POST; 307 and 308 repeat method and
    // body. The change is made in `request_` itself, so later hops stay GET.
    if (result.httpStatus == 303 || ((result.httpStatus == 301 || result.httpStatus == 302) && request_.method == "POST")) {
      request_.method = "GET";
      request_.body.clear();
    }
    return startHop(std::move(next));
  }
  RemoteURLResponse response;
  // The URL of the last hop, which differs from the requested one after a redirect.
  response.url = url;
  response.statusCode = result.httpStatus;
  response.headers = std::move(result.headers);
  response.httpVersion = std::move(result.httpVersion);
  const int64_t status = result.httpStatus;
  complete(std::move(response), status, std::move(result.body), std::nullopt);
}

// A failure reaches the completion as no response, status 0 and no data, with only the error set.
void QLRemoteURLConnection::fail(int64_t code, std::string description, int64_t curlCode) {
  RemoteURLLoadError error;
  error.code = code;
  error.curlCode = curlCode;
  error.description = std::move(description);
  complete(std::nullopt, 0, std::nullopt, std::move(error));
}

void QLRemoteURLConnection::complete(std::optional<RemoteURLResponse> response, int64_t status,
                                     std::optional<hvx::Data> data, std::optional<RemoteURLLoadError> error) {
  // The first ending wins; anything that comes later is ignored.
  if (finished_) return;
  finished_ = true;
  Completion completion = std::move(completion_);
  if (!completion) return;
  // Never inside load(): the caller sees its completion after it returns.
  std::shared_ptr<QLRemoteURLConnection> self = shared_from_this();
  if (!environment_.transfers) {
    completion(std::move(response), status, std::move(data), std::move(error));
    return;
  }
  // `self` keeps the connection alive until the queued completion has run.
  environment_.transfers->queue().async([self, completion = std::move(completion), response = std::move(response),
                                         status, data = std::move(data), error = std::move(error)]() mutable {
    completion(std::move(response), status, std::move(data), std::move(error));
  });
}

// The completion is dropped without being called, though one that complete() has already queued
// still runs. `finished_` is set before the transfer is cancelled, so a result caused by the
// cancelling is ignored.
void QLRemoteURLConnection::cancel() {
  completion_ = nullptr;
  finished_ = true;
  if (environment_.transfers && transferID_) environment_.transfers->cancel(transferID_);
}

RemoteURLDataUsage QLRemoteURLConnection::dataUsage(const std::string& bundleIdentifier) {
  std::lock_guard<std::mutex> lock(remoteURLDataUsageMutex());
  // Uses find, not [], so that asking about an unknown identifier adds no entry. The result is a
  // copy and stays usable after the lock is released.
  auto found = remoteURLDataUsageTable().find(bundleIdentifier);
  return found == remoteURLDataUsageTable().end() ? RemoteURLDataUsage{} : found->second;
}

}  // namespace platform
