#pragma once

#include <cstdint>

// `HVXEncryptionErrorType`: why protecting or opening a payload failed. The same numbers travel
// in the error messages that devices send one another (docs/formats.md, "Encryption error
// types"). 110, 300 and 301 are produced by nothing here; they are known only to the two maps.
inline constexpr int64_t HVXEncryptionErrorTypeNone = 0;
inline constexpr int64_t HVXEncryptionErrorTypeOTRDecryptionFailed = 100;
inline constexpr int64_t HVXEncryptionErrorTypeOTREncryptionFailed = 101;
inline constexpr int64_t HVXEncryptionErrorTypeUnused110 = 110;
inline constexpr int64_t HVXEncryptionErrorTypeOTRNotSupported = 120;  // OTR on the asynchronous path
inline constexpr int64_t HVXEncryptionErrorTypePublicPrivateDecryptionFailed = 200;
inline constexpr int64_t HVXEncryptionErrorTypePublicPrivateEncryptionFailed = 201;
inline constexpr int64_t HVXEncryptionErrorTypeInvalidCredentials = 250;
inline constexpr int64_t HVXEncryptionErrorTypeUnused300 = 300;
inline constexpr int64_t HVXEncryptionErrorTypeUnused301 = 301;
inline constexpr int64_t HVXEncryptionErrorTypeAttachmentDownloadFailed = 400;
inline constexpr int64_t HVXEncryptionErrorTypeEmptyPayload = 500;
inline constexpr int64_t HVXEncryptionErrorTypeLookupBeforeEncryptionFailed = 600;
inline constexpr int64_t HVXEncryptionErrorTypeLookupBeforeDecryptionFailed = 601;

// The message log's error type of an encryption error type: 0 0, 100 29, 101 28, 110 39, 200 40,
// 201 41, 300 42, 301 43, 500 47, 600 48, 601 49; any other value is logged as a warning and
// gives 1. Pure; any thread.
int64_t MessageLogErrorTypeFromHVXEncryptionErrorType(int64_t errorType);

// The received-message metric's error type: 100, 101, 110, 120, 200, 201, 250, 300, 301, 400,
// 500, 600, 601 give 1 to 13 in that order; any other value (0 included) is logged as a
// warning and given back as it is. Pure; any thread.
int64_t HVXQMTErrorTypeFromEncryptionErrorType(int64_t errorType);
