#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hvxctl {

// "hvxctl session call|answer ...": a client of the daemon's session requests and of the
// session's data path (its client data channel "session:<ID>", or the socket handed over).
//
//   session call account=ID service=S to=DEST [count=N] [cancel=yes] [handin=yes] [hold=yes]
//                [every=SECONDS] [wait=SECONDS]
//     sets up a session to DEST and invites; once the data path is handed over, sends N
//     numbered datagrams ("datagram 1" ...), prints each that comes back, and ends the
//     session. cancel=yes cancels the invitation as soon as it went out; handin=yes hands a
//     socket of its own in (a screen-sharing client's) and sends once the session started;
//     hold=yes does not end the session after the echoes but waits for its end; every=SECONDS
//     (with hold=yes) then sends one more datagram, numbered on, every SECONDS.
//   session answer service=S [reply=accept|decline|none] [handin=yes] [wait=SECONDS]
//     waits for one invitation, answers it, and echoes every datagram that arrives.
//
// Both print one line per thing they hear ("invited ...", "accepted", "declined",
// "link-connected L", "received N link L: TEXT", "end-received", "ended R") and exit 0 once
// the session ended (1 when it did not within the wait, or the daemon refused).
int runSessionCommand(const std::filesystem::path& root, const std::vector<std::string>& arguments);

}  // namespace hvxctl
