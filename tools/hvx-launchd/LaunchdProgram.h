#pragma once

namespace hvx::launchd {

// hvx-launchd [--root DIR]: listens on the ports conf/launchd.plist names and starts a port's
// program when a connection waits on it (handing the listening socket down as descriptor 3 with
// LISTEN_PID and LISTEN_FDS), again after each exit; SIGTERM, SIGINT, SIGHUP or SIGQUIT stop the
// running programs (SIGTERM, then SIGKILL after 10 s) and end it with 0. Prints "listening PORT"
// per port, then "ready"; "started PORT PID" and "exited PORT STATUS" as programs come and go.
int runLaunchd(int argc, char** argv);

}  // namespace hvx::launchd
