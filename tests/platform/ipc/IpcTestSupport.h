/*
 * Helpers for the IPC tests that build peer identities, messages and raw frame bytes, and count
 * open descriptors so that a test can compare before and after.
 */
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/ipc/AuditToken.h"
#include "platform/ipc/IpcMessage.h"
#include "platform/paths/RootDirectory.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvxtest {

using TemporaryRoot = hvx::test::TemporaryRoot;

// The number of descriptors the process holds now.
inline size_t openDescriptorCount() {
  size_t count = 0;
  // The iterator's own descriptor is counted too, but it is in the earlier and the later count
  // alike, so comparing the two still works.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

inline platform::AuditToken tokenFor(pid_t pid, uint64_t startTime, const std::string& executable, uid_t uid = 501) {
  platform::AuditToken token;
  token.pid = pid;
  token.uid = uid;
  token.gid = 20;
  token.startTime = startTime;
  token.executablePath = executable;
  return token;
}

inline platform::IpcMessage messageWith(const std::string& key, hvx::Value value) {
  hvx::ValueDictionary body;
  body.set(key, std::move(value));
  return platform::IpcMessage(std::move(body));
}

// The bytes of a frame written by hand, for inputs the encoder would refuse to make.
inline hvx::Data rawFrame(uint32_t length, uint32_t kind, uint64_t id, uint64_t replyTo, const hvx::Data& body) {
  hvx::Data out;
  // Writes the highest byte first: put(258, 4) shifts by 24, 16, 8 and 0 and appends 00 00 01 02.
  auto put = [&](uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
  };
  // The length comes from the caller and not from body, so the 24-byte header can announce bytes
  // that never follow.
  put(length, 4);
  put(kind, 4);
  put(id, 8);
  put(replyTo, 8);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The value must be one the writer can encode, since the result is dereferenced without a test.
inline hvx::Data plistBytes(const hvx::Value& value) { return *hvx::BinaryPlistWriter::encode(value).bytes; }

}  // namespace hvxtest
