#!/usr/bin/env python3
"""scripts/demo-messaging against the programs of a built tree.

demo_messaging_test.py DEMO-SCRIPT BUILD-TREE CASE

  exchange  the whole demo: exits 0 once B's hvxctl listen printed the message event with
            {"t": "hello"}, removes its work directory and leaves no program it started running.
  stopped   SIGTERM to the demo while B's daemon starts (A's is up): it exits 143, stops everything
            it started and keeps its work directory (its place printed) for a look at the logs.

Every wait is bounded and ends on a line the demo prints.
"""
import os
import pathlib
import re
import selectors
import signal
import subprocess
import sys
import tempfile
import time

READ_SECONDS = 240  # the whole demo under the sanitizers, registration of both accounts included
EXIT_SECONDS = 60


def processes_under(directory):
    """The pids of running processes whose command line names `directory`."""
    found = []
    needle = str(directory).encode()
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            command = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        if needle in command:
            found.append(int(entry.name))
    return found


def describe(pid):
    try:
        command = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        command = "(gone)"
    return f"{pid}: {command.strip()}"


class Demo:
    def __init__(self, script, tree, scratch):
        # The registrations' coalescing delays cut to a twentieth: the exchange does not hang on them.
        environment = dict(os.environ, HVX_DEMO_TREE=tree, TMPDIR=str(scratch), HVX_DEMO_REGISTRATION_DELAY_SCALE="0.05")
        environment.pop("HVX_DEMO_KEEP", None)
        self.process = subprocess.Popen(
            ["bash", script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment)
        self.lines = []
        self._pending = b""
        self._selector = selectors.DefaultSelector()
        self._selector.register(self.process.stdout, selectors.EVENT_READ)

    def output(self):
        return "\n".join(self.lines)

    def read_until(self, pattern, seconds=READ_SECONDS):
        """Reads lines until one matches `pattern` (True) or the output ends or time runs out."""
        deadline = time.monotonic() + seconds
        expression = re.compile(pattern)
        if any(expression.search(line) for line in self.lines):
            return True
        while time.monotonic() < deadline:
            if not self._selector.select(timeout=deadline - time.monotonic()):
                break
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                return False
            self._pending += chunk
            *complete, self._pending = self._pending.split(b"\n")
            for raw in complete:
                line = raw.decode(errors="replace")
                self.lines.append(line)
                if expression.search(line):
                    return True
        return False

    def finish(self):
        """Reads the rest of the output and the exit code (None when it does not end in time)."""
        self.read_until(r"(?!)", EXIT_SECONDS)
        try:
            code = self.process.wait(timeout=EXIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None
        # A slow stop (daemons under the sanitizers on a busy machine) can outlast the first read:
        # what the demo printed on its way out is still in the pipe.
        self.read_until(r"(?!)", 5)
        return code

    def work_directory(self, scratch):
        for line in self.lines:
            found = re.search(re.escape(str(scratch)) + r"/hvx-demo-messaging\.[A-Za-z0-9]+", line)
            if found:
                return pathlib.Path(found.group(0))
        return None


def check(condition, what, demo):
    if not condition:
        sys.exit(f"FAIL: {what}\n--- demo output:\n{demo.output()}")


def check_exchange(demo, scratch):
    """A whole demo: exit 0, B's listener printed and acknowledged the message, work directory gone."""
    code = demo.finish()
    check(code == 0, f"the demo exited with {code}", demo)
    check(any("messageReceived:" in line and '{"t": "hello"}' in line for line in demo.lines),
          "B's listener printed no message event with the text", demo)
    check(any(line.startswith("demo:   B: acknowledged ") for line in demo.lines),
          "B's listener did not acknowledge the message", demo)
    work = demo.work_directory(scratch)
    check(work is not None, "the demo named no work directory", demo)
    check(not work.exists(), f"{work} is still there after a good run", demo)


def check_stopped(demo, scratch, reached, reached_what, kept_log):
    """SIGTERM once a line matches `reached`: exit 143 and `kept_log` (under the work directory) kept."""
    check(demo.read_until(reached), reached_what, demo)
    demo.process.send_signal(signal.SIGTERM)
    code = demo.finish()
    check(code == 143, f"the demo stopped with SIGTERM exited with {code}", demo)
    work = demo.work_directory(scratch)
    check(work is not None and (work / kept_log).exists(), "the stopped demo did not keep its logs", demo)
    check(any(line == f"demo: roots and logs kept in {work}" for line in demo.lines),
          "the stopped demo did not say where its logs are", demo)


def check_no_processes_left(demo, scratch):
    left = processes_under(scratch)
    described = [describe(pid) for pid in left]
    for pid in left:  # the demo's own leftovers, named by its scratch directory
        os.kill(pid, signal.SIGKILL)
    check(not left, f"processes left behind: {described}", demo)


def run(script, tree, case):
    with tempfile.TemporaryDirectory(prefix="hvx-demo-test.") as scratch_name:
        scratch = pathlib.Path(scratch_name)
        demo = Demo(script, tree, scratch)
        if case == "exchange":
            check_exchange(demo, scratch)
        elif case == "stopped":
            check_stopped(demo, scratch, r"^demo: device B: account ", "the demo did not reach device B",
                          pathlib.Path("a") / "halvixd.log")
        else:
            sys.exit(f"unknown case {case}")
        check_no_processes_left(demo, scratch)
    print(f"PASS: {case}")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    run(*sys.argv[1:])
