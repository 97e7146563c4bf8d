"""What the Wine scripts of vellako-cli.exe share: the locales, a check that notes a failure,
running the program, and running the tests each in a folder of its own."""
import os
import subprocess
import sys
import tempfile
import time

ENV = dict(os.environ, LC_ALL="C.UTF-8", WINEDEBUG="-all")
RUSSIAN = dict(ENV, LC_ALL="ru_RU.UTF-8", LANG="ru_RU.UTF-8")
JANUARY_2024 = time.mktime((2024, 1, 15, 12, 0, 0, 0, 0, -1))
failures = []


def check(what, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)
        if detail:
            print("     " + str(detail).replace("\n", "\n     "))


def runner(wine, cli):
    """run(args, cwd, env) -> (exit status, standard output as text)."""
    def run(args, cwd, env=ENV):
        result = subprocess.run([wine, cli] + args, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120)
        return result.returncode, result.stdout.decode("utf-8", "replace")
    return run


def run_tests(tests, prefix):
    for test in tests:
        with tempfile.TemporaryDirectory(prefix=prefix) as root:
            test(root)
    print(f"{len(failures)} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)
