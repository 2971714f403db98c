#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/UniqueFunction.h"
#include "platform/error/HVXError.h"
#include "platform/runtime/Queue.h"
#include "platform/transferservices/UploadAnswer.h"
#include "platform/value/Data.h"

namespace hvx::delivery {
class CurlTransfers;
struct TransferResult;
}  // namespace hvx::delivery

// Errors of the attachment transfer service (docs/formats.md, "Attachment transfer").
inline constexpr std::string_view kQLTransferServicesErrorDomain = "com.vexlo.transfer-services";
enum QLTransferServicesErrorCode : int64_t {
  QLTransferServicesErrorFileUnreadable = 1,  // the file is missing, not a regular file or too large
  QLTransferServicesErrorNoStore = 2,         // no upload URL is configured, or it is not https/loopback http
  QLTransferServicesErrorTransport = 3,       // the request got no answer ("underlying" says why)
  QLTransferServicesErrorRefused = 4,         // the store answered with another HTTP status ("http-status")
  QLTransferServicesErrorBadAnswer = 5,       // the store's answer is not an upload answer
  QLTransferServicesErrorUnsupported = 6,     // encrypt-file YES: this stand-in does not encrypt files
  QLTransferServicesErrorFailedOnCommand = 7, // a test asked every upload to fail
  QLTransferServicesErrorBadArgument = 8,     // a topic or transfer ID that cannot travel in a header
  QLTransferServicesErrorBadDownload = 9,     // the download is too large or does not match its signature
  QLTransferServicesErrorFileUnwritable = 10, // the downloaded file could not be written at the path
};

// The attachment transfer service: uploads one file to the attachment store by HTTP PUT over
// the libcurl transfers, and reports the store's owner, URL and hexadecimal signature of it.
// Every sendFilePath completes exactly once, on the main queue, never inside the call; the
// destruction of the controller completes what is outstanding with QLTransferServicesErrorTransport.
// Every operation runs on the main queue.
class QLTransferServicesController : public std::enable_shared_from_this<QLTransferServicesController> {
 public:
  // (bytes sent, bytes in all, bits per second).
  using ProgressBlock = std::function<void(int64_t sent, int64_t total, int64_t bitsPerSecond)>;
  // Exactly one of the two is set.
  using CompletionBlock =
      hvx::UniqueFunction<void(std::optional<QLTransferUploadResult> result, std::optional<HVXError> error)>;

  static constexpr uint64_t kMaxFileBytes = uint64_t{1} << 20;
  static constexpr double kTimeoutSeconds = 60;

  struct Options {
    // The store's upload URL. Default: the server bag's "attachment-upload-url".
    std::function<std::optional<std::string>()> uploadURL;
    // Default: the HTTP delivery's queue.
    platform::Queue queue;
    // When true every upload fails with QLTransferServicesErrorFailedOnCommand without any
    // request (a fault a test asks for; the daemon leaves it false).
    bool failsUploads = false;
  };

  // The installed controller, else one with the default options made on first use. Main queue.
  static std::shared_ptr<QLTransferServicesController> sharedInstance();
  // Installs the shared controller (a test's); null goes back to the default. Main queue.
  static void setSharedInstance(std::shared_ptr<QLTransferServicesController> controller);

  static std::shared_ptr<QLTransferServicesController> create();
  static std::shared_ptr<QLTransferServicesController> create(Options options);
  ~QLTransferServicesController();

  // Uploads the file at `path` for `topic`. `transferID` names the transfer in the log and the
  // request. `progress`, when given, is called once on the main queue before a successful
  // completion, with the whole size.
  void sendFilePath(const std::string& path, const std::string& topic, const std::string& transferID,
                    bool encryptFile, ProgressBlock progress, CompletionBlock completion);

  // (local path of the downloaded file, success, error on failure).
  using ReceiveCompletionBlock =
      hvx::UniqueFunction<void(std::optional<std::string> path, bool success, std::optional<HVXError> error)>;

  // Downloads the upload at `requestURLString` (https, or plain http to loopback) into a new file
  // at `path` (0600, refused when something is there). The body must be at most `fileSize` (when
  // given) and kMaxFileBytes bytes, and its SHA-256 must equal `signature`; otherwise nothing is
  // written. `ownerID` and `topic` are logged only; `decryptionKey` must be absent (the daemon
  // decrypts itself, code 6). Completes exactly once on the main queue, never inside the call;
  // `progress` gets (size, size, 0) once before a successful completion.
  void receiveFileTransfer(const std::string& transferID, const std::string& topic, const std::string& path,
                           const std::string& requestURLString, const std::string& ownerID,
                           const hvx::Data& signature, const std::optional<hvx::Data>& decryptionKey,
                           std::optional<uint64_t> fileSize, ProgressBlock progress,
                           ReceiveCompletionBlock completion);

  size_t outstandingCount() const { return outstanding_.size() + downloads_.size(); }

  explicit QLTransferServicesController(Options options);  // use create()

 private:
  struct Outstanding {
    ProgressBlock progress;
    CompletionBlock completion;
    int64_t fileSize = 0;
  };

  void completeLater(CompletionBlock completion, std::optional<QLTransferUploadResult> result,
                     std::optional<HVXError> error);
  void finish(uint64_t id, const hvx::delivery::TransferResult& transfer);
  struct Download {
    std::string path;
    hvx::Data signature;
    uint64_t maxBytes = 0;
    ProgressBlock progress;
    ReceiveCompletionBlock completion;
  };
  void finishDownload(uint64_t id, const hvx::delivery::TransferResult& transfer);

  Options options_;
  std::shared_ptr<hvx::delivery::CurlTransfers> transfers_;
  std::map<uint64_t, Outstanding> outstanding_;
  std::map<uint64_t, Download> downloads_;
  uint64_t nextID_ = 1;
};
