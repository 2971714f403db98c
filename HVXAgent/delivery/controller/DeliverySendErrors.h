#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error/HVXError.h"

namespace hvx::delivery {

// The send codes the delivery controller reports (docs/formats.md, "Delivery controller").
inline constexpr int64_t kSendNoTokensCode = 1;
inline constexpr int64_t kSendFailedCode = 2;
inline constexpr int64_t kSendEncryptionFailedCode = 3;
inline constexpr int64_t kSendAttachmentFailedCode = 4;
// Too large for the push server even as an attachment pointer (the server's limits are too small).
inline constexpr int64_t kSendTooLargeCode = 8;
inline constexpr int64_t kSendAccessoryUnreachableCode = 21;
inline constexpr int64_t kSendFilteredOutCode = 28;

// An error of HVXSendErrorDomain with `code`, the description (when given) under
// kHVXErrorDescriptionKey and `underlying` (when given) under HVXUnderlyingErrorKey. Any thread.
HVXError sendError(int64_t code, std::optional<std::string> description = std::nullopt,
                   const std::optional<HVXError>& underlying = std::nullopt);

// The same with an underlying error in its dictionary form (a peer query's per-URI error).
HVXError sendErrorWithUnderlyingValue(int64_t code, const std::optional<hvx::Value>& underlying);

}  // namespace hvx::delivery
