#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>

#include "platform/base/UniqueFd.h"
#include "platform/messaging/HVXSendParameters.h"

// Taking a file a client attached to a message into the daemon's own file area
// (<mobile home>/Library/Halvix/files/<identifier>/). The daemon may be able to reach files the
// client cannot, so a file is taken only as a descriptor the client passed over IPC with the
// request, or by a path the client's uid may read (every directory on the way searchable, the
// file readable), opened without following a symbolic link at its end. On the priority queue
// of the message.
namespace hvx::store::router {

// What the client endpoint knows of the request's attached file and sender.
struct AttachedFileAccess {
  // The file itself, received over IPC; when present, the message's path only gives its name.
  std::shared_ptr<hvx::UniqueFd> descriptor;
  // The requesting peer's credentials (SO_PEERCRED), for a file named by path only.
  std::optional<uid_t> peerUID;
  std::optional<gid_t> peerGID;
};

// Whether the message carries a path under HVXMessageResourceTransferURLKey.
bool hasAttachedFile(const HVXSendParameters& parameters);

// Copies the file into the message's file area under its own name, removes the original when it
// was taken by path (and the peer may remove it), and points the message at the copy. False,
// having logged why, when the identifier is no plain path component, the path is refused, the
// peer may not read it, the name exists already, or the copy fails; the original is then left
// where it was.
bool persistAttachedFile(HVXSendParameters& parameters, const AttachedFileAccess& access);

}  // namespace hvx::store::router
