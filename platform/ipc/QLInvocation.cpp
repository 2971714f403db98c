/*
 * Duplicates a call together with its descriptors, so that copy and original can be closed
 * independently.
 */
#include "platform/ipc/QLInvocation.h"

#include <fcntl.h>

std::optional<QLInvocation> QLInvocation::copyOf(const QLInvocation& invocation) {
  QLInvocation copy(invocation.selector, invocation.arguments);
  for (const hvx::UniqueFd& fd : invocation.descriptors) {
    // An empty descriptor becomes -1 and fails the whole copy; duplicates already made close with
    // `copy`.
    hvx::UniqueFd duplicate(fd ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
    if (!duplicate) return std::nullopt;
    copy.descriptors.push_back(std::move(duplicate));
  }
  return copy;
}
