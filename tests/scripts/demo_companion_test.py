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
                exits 1 and makes nothing. (As root it runs a copy of the scripts it needs that
                the user can read: the checkout may lie under a directory only root may enter.)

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
# What the demo reads before it refuses: itself and the shell functions it sources first.
UNPRIVILEGED_SCRIPTS = ("demo-companion", "demo-roots.sh")


def world_reachable(path):
    """Whether every directory from / down to `path` lets others in (x) and `path` itself read."""
    path = pathlib.Path(path).resolve()
    for directory in [*reversed(path.parents), path]:
        if not directory.stat().st_mode & 0o001:
            return False
    return bool(path.stat().st_mode & 0o004)


def readable_copy(script, into):
    """A copy of the demo's scripts under `into` that any user can read and run: the checkout
    itself may be under a directory only its owner may enter."""
    scripts = pathlib.Path(into) / "scripts"
    scripts.mkdir(parents=True)
    for directory in (pathlib.Path(into), scripts):
        os.chmod(directory, 0o755)
    for name in UNPRIVILEGED_SCRIPTS:
        target = scripts / name
        shutil.copyfile(pathlib.Path(script).parent / name, target)
        os.chmod(target, 0o755)
    return scripts / pathlib.Path(script).name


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
            copies = None
            if os.geteuid() == 0:
                if setpriv is None:
                    sys.exit("FAIL: setpriv (util-linux) is not installed")
                os.chmod(scratch, 0o777)
                if not world_reachable(scratch):
                    sys.exit(f"FAIL: {scratch} is under a directory the unprivileged user cannot enter; "
                             "set TMPDIR to one it can")
                copies = tempfile.TemporaryDirectory(prefix="hvx-demo-companion-scripts.")
                runnable = readable_copy(script, copies.name)
                command = [setpriv, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "bash",
                           str(runnable)]
            else:
                command = ["bash", script]
            environment = dict(os.environ, HVX_DEMO_TREE=tree, TMPDIR=str(scratch))
            try:
                done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment,
                                      timeout=60, check=False)
            finally:
                if copies is not None:
                    copies.cleanup()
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
