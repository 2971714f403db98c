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
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from demo_messaging_test import (  # noqa: E402
    Demo, check, check_exchange, check_no_processes_left, check_stopped)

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
            check_exchange(demo, scratch)
            check(any(line.startswith("demo:   A: update 0 last") for line in demo.lines),
                  "A's send did not end with the last update 0", demo)
        elif case == "stopped":
            check_stopped(demo, scratch, r"^demo: device B: Bluetooth ", "the demo did not start device B",
                          pathlib.Path("b") / "halvixd.log")
        else:
            sys.exit(f"unknown case {case}")
        spaces = demo.namespaces_left()
        for name in spaces:  # the demo's own leftovers
            subprocess.run(["ip", "netns", "del", name], check=False)
        check(not spaces, f"namespaces left behind: {spaces}", demo)
        check_no_processes_left(demo, scratch)
    print(f"PASS: {case}")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    run(*sys.argv[1:])
