#include "platform/transferservices/QLTransferServicesController.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/delivery/CurlMessageDelivery.h"
#include "platform/delivery/CurlTransfers.h"
#include "platform/delivery/RequestURL.h"
#include "platform/delivery/TransferOutcome.h"
#include "platform/crypto/Digest.h"
#include "platform/files/BoundedFile.h"
#include "platform/files/DurableFile.h"
#include "platform/log/QLLog.h"
#include "platform/serverbag/HVXServerBag.h"

namespace {

constexpr const char* kUploadURLBagKey = "attachment-upload-url";

// The reason joins whatever `extra` already holds, so details such as "http-status" travel in the
// same dictionary as the description.
HVXError transferError(QLTransferServicesErrorCode code, std::string reason, hvx::ValueDictionary extra = {}) {
  extra.set(kHVXErrorDescriptionKey, std::move(reason));
  return HVXError(std::string(kQLTransferServicesErrorDomain), code, std::move(extra));
}

// Bag type 0 is asked before type 1, so a URL in type 0 hides one in type 1; a bag that does not
// exist is skipped. As the default `uploadURL` it runs anew for each upload, not once at creation.
std::optional<std::string> uploadURLFromServerBags() {
  for (int64_t bagType : {0, 1}) {
    if (std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(bagType)) {
      if (std::optional<std::string> url = bag->urlWithKey(kUploadURLBagKey)) return url;
    }
  }
  return std::nullopt;
}

// Text that cannot end a header line early or carry a NUL.
bool fitsInHeader(const std::string& text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  // An empty text passes, so a caller that needs one present tests for that itself, as
  // sendFilePath does for the topic.
  return true;
}

// Handed out by reference so that sharedInstance and setSharedInstance work on the same slot,
// which is built on first use.
std::shared_ptr<QLTransferServicesController>& installed() {
  static std::shared_ptr<QLTransferServicesController> controller;
  return controller;
}

}  // namespace

// Testing and filling the slot are two steps without a lock; keeping to the main queue is what
// stops two callers from making two controllers.
std::shared_ptr<QLTransferServicesController> QLTransferServicesController::sharedInstance() {
  std::shared_ptr<QLTransferServicesController>& controller = installed();
  if (!controller) controller = create();
  return controller;
}

void QLTransferServicesController::setSharedInstance(std::shared_ptr<QLTransferServicesController> controller) {
  installed() = std::move(controller);
}

std::shared_ptr<QLTransferServicesController> QLTransferServicesController::create() { return create(Options{}); }

// The object must be owned by a shared_ptr: the transfers report back through weak_from_this(),
// which would otherwise be empty, and no result would reach the finish methods.
std::shared_ptr<QLTransferServicesController> QLTransferServicesController::create(Options options) {
  return std::make_shared<QLTransferServicesController>(std::move(options));
}

QLTransferServicesController::QLTransferServicesController(Options options) : options_(std::move(options)) {
  if (!options_.uploadURL) options_.uploadURL = uploadURLFromServerBags;
  if (!options_.queue) options_.queue = hvx::delivery::CurlMessageDelivery::deliveryQueue();
  // The transfers are tied to the queue, so its default has to be filled in first. A null result
  // is not fatal here: both public calls test for it and fail with the transport error.
  transfers_ = hvx::delivery::CurlTransfers::create(options_.queue);
  if (!transfers_) QLWarn("Attachment transfers: libcurl refused a multi handle; every upload will fail");
}

QLTransferServicesController::~QLTransferServicesController() {
  // The entries move to a local map, and the completions are queued instead of run here, so none
  // of them can call into a half-destroyed controller. A result still under way finds the weak
  // pointer expired and is dropped, which keeps each completion to a single call.
  std::map<uint64_t, Outstanding> outstanding = std::move(outstanding_);
  outstanding_.clear();
  for (auto& [id, entry] : outstanding) {
    completeLater(std::move(entry.completion), std::nullopt,
                  transferError(QLTransferServicesErrorTransport, "the transfer service went away"));
  }
  std::map<uint64_t, Download> downloads = std::move(downloads_);
  downloads_.clear();
  for (auto& [id, entry] : downloads) {
    if (!entry.completion) continue;
    platform::Queue::main().async([completion = std::move(entry.completion)]() mutable {
      completion(std::nullopt, false, transferError(QLTransferServicesErrorTransport, "the transfer service went away"));
    });
  }
  // The transfers end on their own queue, where they run.
  if (transfers_) options_.queue.async([transfers = std::move(transfers_)] {});
}

// Everything the queued block needs is moved into it and nothing refers to the controller, which
// is what lets the destructor use this method.
void QLTransferServicesController::completeLater(CompletionBlock completion,
                                                 std::optional<QLTransferUploadResult> result,
                                                 std::optional<HVXError> error) {
  if (!completion) return;
  platform::Queue::main().async([completion = std::move(completion), result = std::move(result),
                                 error = std::move(error)]() mutable { completion(std::move(result), std::move(error)); });
}

void QLTransferServicesController::sendFilePath(const std::string& path, const std::string& topic,
                                                const std::string& transferID, bool encryptFile,
                                                ProgressBlock progress, CompletionBlock completion) {
  auto fail = [&](QLTransferServicesErrorCode code, std::string reason) {
    QLWarn("Attachment upload %@ failed: %@", transferID, reason);
    completeLater(std::move(completion), std::nullopt, transferError(code, std::move(reason)));
  };
  if (options_.failsUploads) return fail(QLTransferServicesErrorFailedOnCommand, "uploads fail on command");
  if (encryptFile) return fail(QLTransferServicesErrorUnsupported, "encrypting the file is not supported");
  if (topic.empty() || !fitsInHeader(topic) || !fitsInHeader(transferID)) {
    return fail(QLTransferServicesErrorBadArgument, "the topic or transfer ID cannot be sent");
  }
  std::optional<std::string> url = options_.uploadURL();
  if (!url) return fail(QLTransferServicesErrorNoStore, "no attachment upload URL is configured");
  const hvx::delivery::RequestURLSecurity security = hvx::delivery::classifyRequestURL(*url);
  if (security == hvx::delivery::RequestURLSecurity::refused) {
    return fail(QLTransferServicesErrorNoStore, "the upload URL is neither https nor http to loopback");
  }
  platform::BoundedFileOptions fileOptions;
  fileOptions.maxBytes = kMaxFileBytes;
  fileOptions.check = [](const struct stat& info) -> std::optional<std::string> {
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    return std::nullopt;
  };
  platform::BoundedFile file = platform::readBoundedFile(path, fileOptions);
  if (file.status != platform::BoundedFile::Status::read) {
    return fail(QLTransferServicesErrorFileUnreadable, "cannot read " + path + ": " + file.reason);
  }
  if (!transfers_) return fail(QLTransferServicesErrorTransport, "no transfers");

  hvx::delivery::TransferRequest request;
  request.url = *url;
  request.method = "PUT";
  request.headerLines = {"Content-Type: application/octet-stream", "X-Hvx-Topic: " + topic,
                         "X-Hvx-Transfer-ID: " + transferID, "Expect:"};
  request.body = std::move(file.bytes);
  request.timeoutSeconds = kTimeoutSeconds;
  request.loopbackOnly = security == hvx::delivery::RequestURLSecurity::loopbackHTTP;

  const uint64_t id = nextID_++;
  outstanding_[id] = Outstanding{std::move(progress), std::move(completion), static_cast<int64_t>(request.body.size())};
  std::weak_ptr<QLTransferServicesController> weak = weak_from_this();
  options_.queue.async([transfers = transfers_, request = std::move(request), id, weak]() mutable {
    transfers->start(id, std::move(request), [weak, id](hvx::delivery::TransferResult result) {
      platform::Queue::main().async([weak, id, result = std::move(result)] {
        if (std::shared_ptr<QLTransferServicesController> self = weak.lock()) self->finish(id, result);
      });
    });
  });
}

void QLTransferServicesController::finish(uint64_t id, const hvx::delivery::TransferResult& transfer) {
  auto found = outstanding_.find(id);
  if (found == outstanding_.end()) return;
  // Taken out before any callback runs, so a callback can start another upload and
  // outstandingCount() no longer includes this one.
  Outstanding entry = std::move(found->second);
  outstanding_.erase(found);
  // The HTTP status is looked at only once these three have ruled out a transfer that broke off.
  if (transfer.timedOut || transfer.refusedAddress || transfer.code != CURLE_OK) {
    hvx::delivery::AttemptOutcome outcome = hvx::delivery::outcomeOfTransfer(transfer);
    hvx::ValueDictionary extra;
    if (outcome.error) extra.set("underlying", outcome.error->dictionaryRepresentation());
    return entry.completion(std::nullopt, transferError(QLTransferServicesErrorTransport,
                                                        "the upload got no answer: " + transfer.errorText, extra));
  }
  // Only 200 counts as success: a 201 or 204 is reported as refused too, with the number under
  // "http-status".
  if (transfer.httpStatus != 200) {
    return entry.completion(std::nullopt,
                            transferError(QLTransferServicesErrorRefused,
                                          "the store refused the upload with HTTP " + std::to_string(transfer.httpStatus),
                                          hvx::ValueDictionary{{"http-status", transfer.httpStatus}}));
  }
  std::optional<QLTransferUploadResult> result = platform::readUploadAnswer(transfer.body);
  if (!result) {
    return entry.completion(std::nullopt,
                            transferError(QLTransferServicesErrorBadAnswer, "the store's answer is not an upload answer"));
  }
  // readUploadAnswer leaves the size at 0, so it is filled in from the bytes that were sent.
  result->fileSize = entry.fileSize;
  if (entry.progress) entry.progress(entry.fileSize, entry.fileSize, 0);
  entry.completion(std::move(result), std::nullopt);
}

// Follows the same route as sendFilePath, but touches no file yet: path, signature and size limit
// wait in `downloads_` until finishDownload has a body to check.
void QLTransferServicesController::receiveFileTransfer(const std::string& transferID, const std::string& topic,
                                                       const std::string& path, const std::string& requestURLString,
                                                       const std::string& ownerID, const hvx::Data& signature,
                                                       const std::optional<hvx::Data>& decryptionKey,
                                                       std::optional<uint64_t> fileSize, ProgressBlock progress,
                                                       ReceiveCompletionBlock completion) {
  auto fail = [&](QLTransferServicesErrorCode code, std::string reason) {
    QLWarn("Attachment download %@ failed: %@", transferID, reason);
    platform::Queue::main().async([completion = std::move(completion), code, reason = std::move(reason)]() mutable {
      if (completion) completion(std::nullopt, false, transferError(code, reason));
    });
  };
  QLLog("Attachment download %@ for topic %@ owner %@", transferID, topic, ownerID);
  if (decryptionKey) return fail(QLTransferServicesErrorUnsupported, "decrypting the file is not supported");
  if (path.empty()) return fail(QLTransferServicesErrorBadArgument, "no path to download to");
  const hvx::delivery::RequestURLSecurity security = hvx::delivery::classifyRequestURL(requestURLString);
  if (security == hvx::delivery::RequestURLSecurity::refused) {
    return fail(QLTransferServicesErrorNoStore, "the download URL is neither https nor http to loopback");
  }
  if (!transfers_) return fail(QLTransferServicesErrorTransport, "no transfers");

  hvx::delivery::TransferRequest request;
  request.url = requestURLString;
  request.method = "GET";
  // A transfer ID that does not fit in a header is left out instead of failing the download,
  // whereas sendFilePath refuses it.
  request.headerLines = {"X-Hvx-Transfer-ID: " + (fitsInHeader(transferID) ? transferID : std::string())};
  request.timeoutSeconds = kTimeoutSeconds;
  request.loopbackOnly = security == hvx::delivery::RequestURLSecurity::loopbackHTTP;

  const uint64_t id = nextID_++;
  // `fileSize` can lower the limit but not raise it: 5,000 gives 5,000, while 2,000,000 or no size
  // gives 1,048,576. A size of 0 admits only an empty body.
  const uint64_t maxBytes = fileSize ? std::min<uint64_t>(*fileSize, kMaxFileBytes) : kMaxFileBytes;
  downloads_[id] = Download{path, signature, maxBytes, std::move(progress), std::move(completion)};
  std::weak_ptr<QLTransferServicesController> weak = weak_from_this();
  options_.queue.async([transfers = transfers_, request = std::move(request), id, weak]() mutable {
    transfers->start(id, std::move(request), [weak, id](hvx::delivery::TransferResult result) {
      platform::Queue::main().async([weak, id, result = std::move(result)] {
        if (std::shared_ptr<QLTransferServicesController> self = weak.lock()) self->finishDownload(id, result);
      });
    });
  });
}

void QLTransferServicesController::finishDownload(uint64_t id, const hvx::delivery::TransferResult& transfer) {
  auto found = downloads_.find(id);
  if (found == downloads_.end()) return;
  Download entry = std::move(found->second);
  downloads_.erase(found);
  // Already on the main queue and outside the original call, so the completion runs directly.
  auto fail = [&](QLTransferServicesErrorCode code, std::string reason) {
    QLWarn("Attachment download failed: %@", reason);
    entry.completion(std::nullopt, false, transferError(code, std::move(reason)));
  };
  if (transfer.timedOut || transfer.refusedAddress || transfer.code != CURLE_OK) {
    return fail(QLTransferServicesErrorTransport, "the download got no answer: " + transfer.errorText);
  }
  if (transfer.httpStatus != 200) {
    return fail(QLTransferServicesErrorRefused, "the store answered HTTP " + std::to_string(transfer.httpStatus));
  }
  // The limit is an upper bound: a body of exactly `maxBytes` passes, and a shorter one is left
  // for the digest to judge.
  if (transfer.body.size() > entry.maxBytes) return fail(QLTransferServicesErrorBadDownload, "the download is too large");
  hvx::crypto::CryptoResult<hvx::crypto::Bytes> digest = hvx::crypto::sha256(transfer.body);
  // A digest that could not be computed counts as a mismatch. The comparison is on raw bytes, so a
  // signature in hexadecimal text would not match.
  if (!digest || digest.value() != entry.signature) {
    return fail(QLTransferServicesErrorBadDownload, "the download does not match its signature");
  }
  // O_EXCL fails when anything is at the path, even a symbolic link, so nothing is overwritten. It
  // also proves that the file is this call's own, which the unlink below relies on.
  const int fd = ::open(entry.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(QLTransferServicesErrorFileUnwritable, "cannot create " + entry.path);
  const bool written = platform::writeAll(fd, transfer.body) && ::fsync(fd) == 0;
  ::close(fd);
  // A partial file left behind would make O_EXCL refuse the next try at the same path.
  if (!written) {
    ::unlink(entry.path.c_str());
    return fail(QLTransferServicesErrorFileUnwritable, "cannot write " + entry.path);
  }
  const int64_t size = static_cast<int64_t>(transfer.body.size());
  if (entry.progress) entry.progress(size, size, 0);
  entry.completion(entry.path, true, std::nullopt);
}
