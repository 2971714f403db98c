#!/usr/bin/env python3
"""check_test_names_test.py CHECK ROOT: tests of scripts/check-test-names.

The check passes, silently, on the tree at ROOT. On a small tree it writes itself it reports
exactly the class that two files of one test program define outside an anonymous namespace and
the fixture name that two files of one program define each in their anonymous namespace, and none
of the lookalikes it must accept: the same name in another program's files, in an anonymous
namespace without TEST_F, in another named namespace, inside a test body, in a string, in a
program with its own main, or a fixture of a shared header used by two files.
"""

import os
import subprocess
import sys
import tempfile

FILES = {
    "tests/platform/a/ATest.cpp":
        'namespace hvxtest {\nclass Fixture : public ::testing::Test {\n  void f() { if (x) { } }\n};\n}\n'
        'TEST_F(Fixture, A) { struct Local {}; }\n',
    "tests/platform/b/BTest.cpp":
        'namespace hvxtest {\nstruct Fixture final {};\n}\nnamespace {\nclass Helper {};\n}\n'
        'const char* kText = "class Helper {";\n',
    "tests/platform/c/CTest.cpp": 'namespace {\nclass Helper {};\n}\nnamespace other {\nclass Fixture {};\n}\n',
    "tests/platform/d/Program.cpp": 'namespace hvxtest {\nclass Fixture {};\n}\nint main() { return 0; }\n',
    "tests/HVXAgent/accounts/x/XTest.cpp": 'class Shared {};\n',
    "tests/HVXAgent/core/YTest.cpp": 'class Shared {};\n',
    "tests/HVXAgent/store/a/ChangesTest.cpp": 'namespace {\nclass ChangesTest : public Base {};\n}\nTEST_F(ChangesTest, A) {}\n',
    "tests/HVXAgent/store/b/MoreChangesTest.cpp":
        'namespace {\nstruct ChangesTest : Base {\n};\n}\nTEST_F(ChangesTest, B) {}\n'
        '#include "tests/HVXAgent/store/HeaderFixture.h"\nTEST_F(HeaderFixture, C) {}\n',
    "tests/HVXAgent/store/c/HeaderUserTest.cpp": 'TEST_F(HeaderFixture, D) {}\n',
}
EXPECTED = [
    "platform: hvxtest::Fixture: tests/platform/a/ATest.cpp, tests/platform/b/BTest.cpp",
    "hvx_store: ChangesTest: tests/HVXAgent/store/a/ChangesTest.cpp, tests/HVXAgent/store/b/MoreChangesTest.cpp",
]


def run(check, root):
    return subprocess.run([sys.executable, check, root], capture_output=True, text=True, timeout=60)


def main(check, root):
    failures = []
    tree = run(check, root)
    if tree.returncode != 0 or tree.stdout:
        failures.append("the tree: exit %d, output:\n%s%s" % (tree.returncode, tree.stdout, tree.stderr))
    with tempfile.TemporaryDirectory() as fixture:
        for relative, text in FILES.items():
            path = os.path.join(fixture, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
        broken = run(check, fixture)
        if broken.returncode != 1 or broken.stdout.splitlines() != EXPECTED:
            failures.append("the fixture: exit %d, printed %r, expected %r" % (
                broken.returncode, broken.stdout.splitlines(), EXPECTED))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
