#!/usr/bin/env python3
"""scripts/demo-companion against the programs of a built tree.

demo_companion_test.py DEMO-SCRIPT BUILD-TREE CASE

  exchange      the whole demo (as root): exits 0 once B's hvxctl listen printed the message event
                with {"t": "hello"}, removes its work directory and its namespaces, and leaves no
                program it started running.
  stopped       SIGTERM to the demo once both daemons are up, before the pairing: it exits 143,
                stops everything it started, removes its namespaces and keeps its work directory
                (its place printed).
  unprivileged  the demo run as an unprivileged user: it refuses with a message naming root,
                exits 1 and makes nothing.

Every wait is bounded and ends on a line the demo prints.
"""
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from demo_messaging_test import Demo, check, describe, processes_under  # noqa: E402

NOBODY = 65534


class CompanionDemo(Demo):
    def work_directory(self, scratch):
        for line in self.lines:
            found = re.search(re.escape(str(scratch)) + r"/hvx-demo-companion\.[A-Za-z0-9]+", line)
            if found:
                return pathlib.Path(found.group(0))
        return None

    def namespaces_left(self):
        """The demo's namespaces still there (named after its pid)."""
        prefix = f"hvxdemo-{self.process.pid}-"
        run_netns = pathlib.Path("/run/netns")
        return sorted(p.name for p in run_netns.iterdir() if p.name.startswith(prefix)) if run_netns.is_dir() else []


def run(script, tree, case):
    if case != "unprivileged" and os.geteuid() != 0:
        sys.exit("FAIL: the companion demo needs root (network namespaces); run this test as root")
    with tempfile.TemporaryDirectory(prefix="hvx-demo-companion-test.") as scratch_name:
        scratch = pathlib.Path(scratch_name)
        if case == "unprivileged":
            setpriv = shutil.which("setpriv")
            if os.geteuid() == 0:
                if setpriv is None:
                    sys.exit("FAIL: setpriv (util-linux) is not installed")
                os.chmod(scratch, 0o777)
                command = [setpriv, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "bash", script]
            else:
                command = ["bash", script]
            environment = dict(os.environ, HVX_DEMO_TREE=tree, TMPDIR=str(scratch))
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment,
                                  timeout=60, check=False)
            output = done.stdout.decode(errors="replace")
            if done.returncode != 1 or "needs root" not in output:
                sys.exit(f"FAIL: the unprivileged demo exited with {done.returncode}\n--- demo output:\n{output}")
            if any(scratch.iterdir()):
                sys.exit(f"FAIL: the refused demo made {sorted(p.name for p in scratch.iterdir())}")
            print(f"PASS: {case}")
            return
        demo = CompanionDemo(script, tree, scratch)
        if case == "exchange":
            code = demo.finish()
            check(code == 0, f"the demo exited with {code}", demo)
            check(any("messageReceived:" in line and '{"t": "hello"}' in line for line in demo.lines),
                  "B's listener printed no message event with the text", demo)
            check(any(line.startswith("demo:   B: acknowledged ") for line in demo.lines),
                  "B's listener did not acknowledge the message", demo)
            check(any(line.startswith("demo:   A: update 0 last") for line in demo.lines),
                  "A's send did not end with the last update 0", demo)
            work = demo.work_directory(scratch)
            check(work is not None, "the demo named no work directory", demo)
            check(not work.exists(), f"{work} is still there after a good run", demo)
        elif case == "stopped":
            check(demo.read_until(r"^demo: device B: Bluetooth "), "the demo did not start device B", demo)
            demo.process.send_signal(signal.SIGTERM)
            code = demo.finish()
            check(code == 143, f"the demo stopped with SIGTERM exited with {code}", demo)
            work = demo.work_directory(scratch)
            check(work is not None and (work / "b" / "halvixd.log").exists(),
                  "the stopped demo did not keep its logs", demo)
            check(any(line == f"demo: roots and logs kept in {work}" for line in demo.lines),
                  "the stopped demo did not say where its logs are", demo)
        else:
            sys.exit(f"unknown case {case}")
        spaces = demo.namespaces_left()
        for name in spaces:  # the demo's own leftovers
            subprocess.run(["ip", "netns", "del", name], check=False)
        check(not spaces, f"namespaces left behind: {spaces}", demo)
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
