#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error/HVXError.h"
#include "platform/transferservices/UploadAnswer.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::delivery {

// The command of the report of a failed attachment upload.
inline constexpr int64_t kAttachmentUploadFailureCommand = 155;

// What the destination decrypts in place of the payload: "xbls-owner", "xbls-url" and
// "xbls-signature-hex", each only when the upload gave it. Pure; any thread.
hvx::ValueDictionary attachmentPointerDictionary(const QLTransferUploadResult& upload);

// The payload of the 155 report: "url", "eD", "eC" and "fS", each only when known. Pure; any thread.
hvx::ValueDictionary attachmentFailureReport(const std::optional<std::string>& url, const std::optional<HVXError>& error,
                                             std::optional<int64_t> fileSize);

}  // namespace hvx::delivery
