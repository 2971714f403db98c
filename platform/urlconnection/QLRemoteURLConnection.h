#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/delivery/CurlTransfers.h"
#include "platform/urlconnection/RemoteURLAddressRules.h"
#include "platform/value/Data.h"

namespace platform {

// One URL request as a remote load takes it.
struct RemoteURLRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  hvx::Data body;
  double timeoutSeconds = 60;
};

// The response of the last hop of a load.
struct RemoteURLResponse {
  std::string url;  // the URL that answered (after redirects)
  int64_t statusCode = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string httpVersion;  // "1.1", "2"
};

// Why a load failed. `code` is a RemoteURLLoadErrorCode; `curlCode` libcurl's, when it had one.
struct RemoteURLLoadError {
  int64_t code = 0;
  int64_t curlCode = 0;
  std::string description;
  std::string domain;  // empty: the connection's own (a RemoteURLLoadErrorCode); else a code of this domain
};

// The error codes of RemoteURLLoadError (docs/formats.md, "Remote URL connections").
enum RemoteURLLoadErrorCode : int64_t {
  kRemoteURLErrorTransport = 1,        // libcurl failed the transfer (curlCode says how)
  kRemoteURLErrorSchemeRefused = 2,    // not http or https
  kRemoteURLErrorAddressRefused = 3,   // an address of this device or a local network
  kRemoteURLErrorHostNotAllowed = 4,   // requireHVXHost and a hop's host outside the service
  kRemoteURLErrorBodyTooLarge = 5,     // the body passed what a reply can carry
  kRemoteURLErrorNoCellular = 6,       // alwaysForceCellular and no cellular interface
  kRemoteURLErrorTooManyRedirects = 7,
  kRemoteURLErrorTimedOut = 8,
  kRemoteURLErrorBadURL = 9,
};

// Bytes the loads counted against one bundle identifier have moved, this process's lifetime.
struct RemoteURLDataUsage {
  int64_t bytesSent = 0;
  int64_t bytesReceived = 0;
};

// What every connection shares: the transfers (one multi handle, on the queue the connections
// run and complete on), where loads may go, the hosts of the service and the cellular interface.
struct RemoteURLConnectionEnvironment {
  std::shared_ptr<hvx::delivery::CurlTransfers> transfers;
  std::shared_ptr<const RemoteURLAddressRules> rules = std::make_shared<RemoteURLAddressRules>();
  // Host suffixes a requireHVXHost load may reach ("example.com" allows it and its subdomains).
  std::vector<std::string> serviceHostSuffixes;
  std::string cellularInterface;  // empty: the device has none

  // The root's setting (conf/remote-url.plist: AllowedAddresses, ServiceHostSuffixes) and the
  // first interface conf/network-interfaces marks cellular.
  static RemoteURLConnectionEnvironment fromConfiguration(std::shared_ptr<hvx::delivery::CurlTransfers> transfers);
};

// One URL load with connection options over the shared libcurl transfers, inside the address
// rules; redirects are followed here (up to kMaxRedirects), so each hop's scheme, host and
// addresses are checked. The completion runs once on the transfers' queue, never after cancel.
// Everything runs on that queue.
class QLRemoteURLConnection : public std::enable_shared_from_this<QLRemoteURLConnection> {
 public:
  using Completion = hvx::UniqueFunction<void(std::optional<RemoteURLResponse> response, int64_t statusCode,
                                              std::optional<hvx::Data> data, std::optional<RemoteURLLoadError> error)>;
  static constexpr int kMaxRedirects = 10;
  // A body this long or longer does not fit a local reply (IpcLimits::kMaxBodyLength less room
  // for the rest of the reply).
  static constexpr size_t kMaxBodyBytes = size_t{7} << 20;

  static std::shared_ptr<QLRemoteURLConnection> create(RemoteURLRequest request, Completion completion,
                                                       RemoteURLConnectionEnvironment environment);

  void setShouldUsePipelining(bool value) { shouldUsePipelining_ = value; }
  void setConcurrentConnections(int32_t value) { concurrentConnections_ = value; }
  void setDisableKeepAlive(bool value) { disableKeepAlive_ = value; }
  void setKeepAliveWifi(int32_t seconds) { keepAliveWifi_ = seconds; }
  void setKeepAliveCell(int32_t seconds) { keepAliveCell_ = seconds; }
  void setBundleIdentifierForDataUsage(std::string value) { bundleIdentifier_ = std::move(value); }
  void setForceCellularIfPossible(bool value) { forceCellularIfPossible_ = value; }
  void setAlwaysForceCellular(bool value) { alwaysForceCellular_ = value; }
  void setRequireHVXHost(bool value) { requireHVXHost_ = value; }

  void load();
  // Ends the load; the completion is dropped.
  void cancel();

  // The transfer the options make for one hop to `url` (what libcurl is handed).
  hvx::delivery::TransferRequest transferRequestFor(const std::string& url) const;
  static RemoteURLDataUsage dataUsage(const std::string& bundleIdentifier);

 private:
  QLRemoteURLConnection(RemoteURLRequest request, Completion completion, RemoteURLConnectionEnvironment environment);
  void startHop(std::string url);
  void hopFinished(const std::string& url, hvx::delivery::TransferResult result);
  void fail(int64_t code, std::string description, int64_t curlCode = 0);
  void complete(std::optional<RemoteURLResponse> response, int64_t status, std::optional<hvx::Data> data,
                std::optional<RemoteURLLoadError> error);
  bool hostAllowed(const std::string& url) const;
  bool usesCellular() const;

  RemoteURLRequest request_;
  Completion completion_;
  const RemoteURLConnectionEnvironment environment_;
  bool shouldUsePipelining_ = false;
  int32_t concurrentConnections_ = 0;
  bool disableKeepAlive_ = false;
  int32_t keepAliveWifi_ = 0;
  int32_t keepAliveCell_ = 0;
  std::string bundleIdentifier_;
  bool forceCellularIfPossible_ = false;
  bool alwaysForceCellular_ = false;
  bool requireHVXHost_ = false;
  uint64_t transferID_ = 0;
  int redirects_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace platform
