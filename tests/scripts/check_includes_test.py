#!/usr/bin/env python3
"""check_includes_test.py CHECK ROOT FIXTURE EXPECTED: tests of scripts/check-includes.

The check passes, silently, on the tree at ROOT; on FIXTURE (a tree whose small files break each
rule once, beside includes the check must accept: an api include, inert/ from neighbours/ and
entry/, implementations from entry/ and the top of HVXAgent/, a commented-out include; and an api
header and source whose virtual calls answer, act, have a body in a shared instance's class or
are defined in the source, beside what the check must accept: a listener's empty optional event,
a destructor, a value type's overrides of another library's base, a forwarding definition, a
commented-out call) it exits 1 and prints exactly the lines of EXPECTED, each with its file and
line; with -v it prints the api-level graph of the peer-to-peer subsystems, marking the edge up
and the cycles; a usage error exits 2.
"""

import subprocess
import sys


def run(*arguments):
    return subprocess.run([sys.executable, *arguments], capture_output=True, text=True, timeout=60)


def main(check, root, fixture, expected_path):
    failures = []

    tree = run(check, root)
    if tree.returncode != 0 or tree.stdout:
        failures.append("the tree: exit %d, output:\n%s%s" % (tree.returncode, tree.stdout, tree.stderr))

    broken = run(check, fixture)
    with open(expected_path, encoding="utf-8") as expected_file:
        expected = expected_file.read().splitlines()
    printed = broken.stdout.splitlines()
    if broken.returncode != 1:
        failures.append("the fixture: exit %d, expected 1" % broken.returncode)
    if printed != expected:
        missing = [line for line in expected if line not in printed]
        extra = [line for line in printed if line not in expected]
        failures.append("the fixture's violations differ:\n  missing: %s\n  unexpected: %s\n  order: %s" % (
            missing, extra, printed))
    if "%d violations" % len(expected) not in broken.stderr:
        failures.append("the fixture: no count of %d violations in %r" % (len(expected), broken.stderr))

    graph = run(check, "-v", fixture).stdout.splitlines()
    for line in ("layer 0 links           -> tunnel(1) UP",
                 "layer 1 globallink      -> links(2), relay(1) CYCLE",
                 "layer 2 tunnel          -> links(1), pairing(1)",
                 "cycles: links <-> tunnel; globallink <-> relay"):
        if line not in graph:
            failures.append("the fixture's graph has no line %r:\n%s" % (line, "\n".join(graph)))

    usage = run(check, root, fixture)
    if usage.returncode != 2:
        failures.append("two roots: exit %d, expected 2" % usage.returncode)

    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
