// The delivery controller's attachments: one destination's encrypted payload goes to the
// attachment store, and a command-104 pointer to it goes to that destination in its place; a
// refused upload sends the 155 report to the server instead. The temporary file lives until
// the pointer send's final report or the failure.
#include <filesystem>

#include "HVXAgent/delivery/controller/AttachmentPointer.h"
#include "HVXAgent/delivery/controller/DeliveryPayloadRules.h"
#include "HVXAgent/delivery/controller/DeliverySendErrors.h"
#include "HVXAgent/delivery/controller/HVXDeliveryController.h"
#include "HVXAgent/delivery/messages/HVXServerMessage.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/QJCoding.h"
#include "platform/strings/TokenURIs.h"
#include "platform/transferservices/AttachmentTemporaryFile.h"
#include "platform/transferservices/QLTransferServicesController.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("Delivery");
constexpr hvx::LogHandle kAttachmentsLog = OSLogHandleForHVXCategory("Attachments");
constexpr const char* kUploadFailed = "Failed uploading attachment file transfer";

// Each failure exit of _sendAttachment gets its error here, so the caller sees the same code and
// text whatever stage failed; the upload's own error, when there is one, goes in as the underlying
// cause.
HVXError uploadFailure(const std::optional<HVXError>& underlying = std::nullopt) {
  return sendError(kSendAttachmentFailedCode, kUploadFailed, underlying);
}

// Accepts a null file because the write itself may have failed. A removal error is only logged, so
// cleaning up cannot change the result the caller is given.
void removeFile(const std::shared_ptr<platform::AttachmentTemporaryFile>& file) {
  if (!file) return;
  if (std::optional<std::string> error = file->remove()) {
    QLLog(kAttachmentsLog, "Error cleaning up text attachment path: %@  error: %@", file->path(), *error);
  }
}

}  // namespace

// The early exits and the upload failures call the completion once with lastCall true. After a
// good upload the completion is handed on to the pointer send, whose own lastCall then decides
// when the attachment is finished.
void HVXDeliveryController::_sendAttachment(AttachmentRequest request, AckBlock ackBlock, SendCompletion completion) {
  // Used only for the completion of the early failure below; the upload callback holds a weak
  // pointer instead.
  std::shared_ptr<::HVXDeliveryController> me = shared_from_this();
  QLLog(kLog, "Asked to sendAttachmentWithGUID %@  topic %@ toToken %@ toID %@ fromID %@ service: %@", request.guid,
        request.topic.value_or("(null)"), hvx::truncatedLoggingStringForBytes(request.toToken),
        QLTruncatedLoggingStringForString(request.toID), QLTruncatedLoggingStringForString(request.fromID),
        request.service);
  std::string reason;
  std::shared_ptr<platform::AttachmentTemporaryFile> file =
      platform::AttachmentTemporaryFile::write(options_.attachmentDirectory, request.encryptedData, &reason);
  std::shared_ptr<QLTransferServicesController> transfers = options_.transfers ? options_.transfers() : nullptr;
  if (!file || !transfers) {
    QLWarn(kLog, "%@", file ? std::string("No attachment transfer service") : reason);
    // The file may have been written although no transfer service is there, so it has to be
    // removed on this path too.
    removeFile(file);
    if (completion) completion(me, std::nullopt, kSendAttachmentFailedCode, uploadFailure(), true);
    return;
  }
  std::error_code pathError;
  std::filesystem::path path = std::filesystem::weakly_canonical(file->path(), pathError);
  // When the path cannot be resolved, the upload is still tried with the path as it was written.
  if (pathError) path = file->path();
  // Taken before request is moved into the callback. It counts the encrypted bytes and is used
  // only in the failure report; the pointer message uses the size from the upload result.
  const int64_t fileSize = static_cast<int64_t>(request.encryptedData.size());
  // A separate copy, because the call below also moves request into its callback and the order in
  // which arguments are evaluated is not fixed.
  const std::string uploadTopic = request.topic.value_or(std::string());
  std::weak_ptr<HVXDeliveryController> weak = weak_from_this();
  transfers->sendFilePath(
      path.string(), uploadTopic, StringGUID(), false,
      [](int64_t sent, int64_t total, int64_t bitsPerSecond) {
        QLLog(kLog, "Send attachment message progress updated to %lld of %lld (%lld bps)", sent, total,
              bitsPerSecond);
      },
      [weak, file, fileSize, request = std::move(request), ackBlock = std::move(ackBlock),
       completion = std::move(completion)](std::optional<QLTransferUploadResult> result,
                                           std::optional<HVXError> uploadError) mutable {
        auto self = weak.lock();
        // With the controller gone there is nothing to send a pointer or a report through, so the
        // file is removed and the completion gets a null controller.
        if (!self) {
          removeFile(file);
          if (completion) completion(nullptr, std::nullopt, kSendAttachmentFailedCode, uploadFailure(), true);
          return;
        }
        if (!result) {
          QLLog(kLog, "Failed uploading attachment file transfer: %@",
                uploadError ? uploadError->description() : std::string("(null)"));
          std::optional<std::string> url;
          if (uploadError) {
            // The url is reported only when the error carries it as a string; otherwise it stays
            // empty in the report.
            if (const hvx::Value* value = uploadError->userInfo().find("url")) {
              if (const std::string* text = value->stringValue()) url = *text;
            }
          }
          auto report = HVXServerMessage::initWithPayloadCommand(
              attachmentFailureReport(url, uploadError, fileSize), kAttachmentUploadFailureCommand);
          const std::optional<std::string> topic = request.topic;
          // The outcome of this report is only logged. The caller's completion below gets the
          // upload error whether or not the report reaches the server.
          self->sendHVXMessageServiceTopicCompletionBlock(
              report, std::nullopt, topic,
              [topic](const std::shared_ptr<::HVXDeliveryController>&, const std::optional<URIs>&, int64_t code,
                      const std::optional<HVXError>& error, bool lastCall) {
                QLLog(kLog, "Update for uploadFailure message: topic %@  response %ld  error %@ lastCall %@",
                      topic.value_or("(null)"), code, error ? error->description() : std::string("(null)"),
                      lastCall ? "YES" : "NO");
              });
          removeFile(file);
          if (completion) completion(self, std::nullopt, kSendAttachmentFailedCode, uploadFailure(uploadError), true);
          return;
        }
        QLLog(kLog, "Succeeded uploading file transfer: %@", result->url.value_or("(null)"));
        std::optional<hvx::Data> pointer = QJEncodeDictionary(attachmentPointerDictionary(*result));
        // Starts from the caller's own entries and sets the pointer's entries afterwards. The
        // command the payload was meant for travels under HVXOriginalCommandKey, since
        // HVXCommandKey now names the pointer.
        hvx::ValueDictionary entries = request.additionalDictionary;
        entries.set(std::string(HVXCommandKey), kAttachmentPointerCommand);
        if (request.originalCommand) entries.set(std::string(HVXOriginalCommandKey), *request.originalCommand);
        entries.set(std::string(HVXDataLengthKey), result->fileSize);

        BuildSend build;
        // The pointer keeps the GUID of the request as its message ID. With no expiration date,
        // buildPeerMessage sets neither a time-out nor a date on the wire.
        build.message = PeerMessageRequest{.messageDictionary = std::move(entries),
                                           .messageID = request.guid,
                                           .highPriority = true,
                                           .fireAndForget = false,
                                           .wantsResponse = false,
                                           .expirationDate = std::nullopt,
                                           .enforceRemoteTimeouts = false,
                                           .fromID = request.fromID,
                                           .toID = request.toID,
                                           .accessToken = std::nullopt,
                                           .topic = request.topic,
                                           .ackBlock = nullptr};
        if (ackBlock) {
          // Adapts the block without arguments to the message's block type. It is wrapped only
          // when set, because a wrapper round an empty block would itself count as set in
          // buildPeerMessage.
          build.message.ackBlock = [ack = std::move(ackBlock)](const std::shared_ptr<HVXMessage>&) { ack(); };
        }
        build.send.dataToEncrypt = std::move(pointer);
        build.send.service = request.service;
        build.send.fromIdentity = request.fromIdentity;
        build.send.canUseLargePayload = request.canUseLargePayload;
        const std::string guid = request.guid;
        // Holding the file here keeps it for as long as the send can still report. A call with
        // lastCall false leaves it in place; the last one removes it after the caller's completion
        // has run.
        build.send.completion = [file, guid, completion = std::move(completion)](
                                    const std::shared_ptr<::HVXDeliveryController>& controller,
                                    const std::optional<URIs>&, int64_t code, const std::optional<HVXError>& error,
                                    bool lastCall) {
          QLLog(kLog, "Finished sending attachment message %@. Result code: %ld. Error: %@   lastCall: %@", guid, code,
                error ? error->description() : std::string("(null)"), lastCall ? "YES" : "NO");
          if (completion) completion(controller, std::nullopt, code, error, lastCall);
          if (lastCall) removeFile(file);
        };
        URIs toPeople;
        // When the token and ID give no URI, the list stays empty and the send is still handed on.
        if (std::optional<std::string> tokenURI = HVXCopyIDForTokenWithURI(request.toToken, request.toID)) {
          toPeople.push_back(*tokenURI);
        }
        build.toPeople = std::move(toPeople);
        self->_sendMessageDictionary(std::move(build));
      });
}

}  // namespace hvx::delivery
