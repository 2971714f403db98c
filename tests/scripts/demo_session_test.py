#!/usr/bin/env python3
"""scripts/demo-session against the programs of a built tree.

demo_session_test.py DEMO-SCRIPT BUILD-TREE CASE

  session  the whole demo: exits 0 once A's datagrams came back through B and the relay, B
           heard the session end with reason 7 and A its own end with 11 (told, not left to the
           client's wait); removes its work directory and leaves no program it started running.
  stopped  SIGTERM to the demo while B's daemon starts (A's is up): it exits 143, stops everything
           it started and keeps its work directory (its place printed) for a look at the logs.
  sockets  the demo with HVX_DEMO_SOCKETS=1 (root: it runs in a network namespace of its own):
           on "com.vexlo.qvt" both clients get the socket their daemon handed over, a stream,
           and the datagrams go both ways on it; B hears 7, A 11.

Every wait is bounded and ends on a line the demo prints.
"""
import pathlib
import re
import signal
import os
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from demo_messaging_test import Demo, check, describe, processes_under  # noqa: E402


def session_work_directory(demo, scratch):
    for line in demo.lines:
        found = re.search(re.escape(str(scratch)) + r"/hvx-demo-session\.[A-Za-z0-9]+", line)
        if found:
            return pathlib.Path(found.group(0))
    return None


def run(script, tree, case):
    with tempfile.TemporaryDirectory(prefix="hvx-demo-test.") as scratch_name:
        scratch = pathlib.Path(scratch_name)
        if case == "sockets":
            os.environ["HVX_DEMO_SOCKETS"] = "1"
        demo = Demo(script, tree, scratch)
        if case == "sockets":
            code = demo.finish()
            check(code == 0, f"the demo on the socket path exited with {code}", demo)
            for side in ("A", "B"):
                check(any(re.match(rf"demo:   {side}: handed over socket for \S+ \(stream\)$", line)
                          for line in demo.lines), f"{side} printed no handed-over stream socket", demo)
            for n in (1, 2, 3):
                check(f"demo:   A: received {n} link 0: datagram {n}" in demo.lines,
                      f"A printed no echo of datagram {n} from its socket", demo)
                check(f"demo:   B: received {n} link 0: datagram {n}" in demo.lines,
                      f"B printed no datagram {n} from its socket", demo)
            check("demo:   B: ended 7" in demo.lines, "B did not print the end reason 7", demo)
            check("demo:   A: ended 11" in demo.lines, "A's client was not told its end with reason 11", demo)
        elif case == "session":
            code = demo.finish()
            check(code == 0, f"the demo exited with {code}", demo)
            for n in (1, 2, 3):
                check(any(re.match(rf"demo:   A: received {n} link [1-9][0-9]*: datagram {n}$", line)
                          for line in demo.lines), f"A printed no echo of datagram {n}", demo)
                check(any(re.match(rf"demo:   B: received {n} link [1-9][0-9]*: datagram {n}$", line)
                          for line in demo.lines), f"B printed no datagram {n}", demo)
            check("demo:   B: ended 7" in demo.lines, "B did not print the end reason 7", demo)
            check("demo:   A: ended 11" in demo.lines, "A's client was not told its end with reason 11", demo)
            check("demo:   A: ended (not told)" not in demo.lines, "A's client was left to its own wait", demo)
            work = session_work_directory(demo, scratch)
            check(work is not None, "the demo named no work directory", demo)
            check(not work.exists(), f"{work} is still there after a good run", demo)
        elif case == "stopped":
            check(demo.read_until(r"^demo: device B: account "), "the demo did not reach device B", demo)
            demo.process.send_signal(signal.SIGTERM)
            code = demo.finish()
            check(code == 143, f"the demo stopped with SIGTERM exited with {code}", demo)
            work = session_work_directory(demo, scratch)
            check(work is not None and (work / "a" / "halvixd.log").exists(),
                  "the stopped demo did not keep its logs", demo)
            check(any(line == f"demo: roots and logs kept in {work}" for line in demo.lines),
                  "the stopped demo did not say where its logs are", demo)
        else:
            sys.exit(f"unknown case {case}")
        left = processes_under(scratch)
        described = [describe(pid) for pid in left]
        for pid in left:  # the demo's own leftovers, named by its scratch directory
            os.kill(pid, signal.SIGKILL)
        check(not left, f"processes left behind: {described}", demo)
    print(f"PASS: {case}")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    run(*sys.argv[1:])
