#!/usr/bin/env python3
"""vellako-cli.exe under Wine beside another program that has files open, in one prefix.

A file that any other program has open is reported locked and left where it is, whatever
sharing that program allows; a file that a program is writing makes its archive fail, and
nothing of that group is deleted. In the Russian locale the system's own failure texts in
the log are Russian, in UTF-8.
Usage: files_in_use.py WINE vellako-cli.exe hold_file.exe
"""
import contextlib
import os
import re
import subprocess
import sys

from wine_cli import ENV, JANUARY_2024, RUSSIAN, check, run_tests, runner

wine, cli, holder = sys.argv[1:4]
run = runner(wine, cli)


@contextlib.contextmanager
def held(cwd, mode, paths):
    """hold_file.exe keeps `paths` open as `mode` says until its input ends."""
    process = subprocess.Popen([wine, holder, mode] + paths, cwd=cwd, env=ENV,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        line = process.stdout.readline()
        if line.strip() != b"held":
            raise RuntimeError(f"hold_file.exe {mode} did not hold {paths}")
        yield
    finally:
        process.stdin.close()
        process.wait(timeout=60)


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def test_held_files_are_locked_and_stay(root):
    holders = {"viewer.txt": "reader", "download.txt": "share-delete", "log.txt": "writer"}
    for name in list(holders) + ["free.txt"]:
        write(os.path.join(root, "Рабочий стол", name), name)
    with contextlib.ExitStack() as stack:
        for name, mode in holders.items():
            stack.enter_context(held(root, mode, [os.path.join("Рабочий стол", name)]))
        status, out = run(["Рабочий стол"], root)
    check("a run with locked files exits 1", status == 1, (status, out))
    for name, mode in holders.items():
        check(f"a file held by a {mode} is reported locked",
              f"⚠️ Файл заблокирован: {name} (пропущен)\n" in out, out)
        check(f"a file held by a {mode} stays where it was",
              read(os.path.join(root, "Рабочий стол", name)) == name)
    documents = os.path.join(root, "Рабочий стол", "Архив", "Документы")
    check("only the free file was moved, and no copy made",
          os.listdir(documents) == ["free.txt"], os.listdir(documents))


def old_group(root, folder):
    documents = os.path.join(root, folder, "Архив", "Документы")
    for name in ("отчёт.txt", "журнал.txt"):
        write(os.path.join(documents, name), name)
        os.utime(os.path.join(documents, name), (JANUARY_2024, JANUARY_2024))
    return documents


def archive_while_written(root, folder, env):
    documents = old_group(root, folder)
    with held(root, "writer", [os.path.join(folder, "Архив", "Документы", "журнал.txt")]):
        status, out = run(["--archive", folder], root, env)
    check(f"{folder}: the group fails", status == 1, (status, out))
    check(f"{folder}: nothing of the group is deleted, nothing changed",
          sorted(os.listdir(documents)) == ["журнал.txt", "отчёт.txt"] and
          all(read(os.path.join(documents, n)) == n for n in ("журнал.txt", "отчёт.txt")),
          os.listdir(documents))
    found = re.search(r"^⚠️ Ошибка при создании архива Январь 24\.zip: (.+)$", out, re.M)
    check(f"{folder}: the archive's failure is logged", found is not None, out)
    check(f"{folder}: the failure names the file being written",
          found is not None and found.group(1).startswith("файл журнал.txt: "), out)
    return found.group(1) if found else ""


def test_a_file_being_written_fails_its_group(root):
    error = archive_while_written(root, "Загрузки", ENV)
    check("the failure text is the system's, in English by default",
          re.search("[A-Za-z]", error) is not None and "\ufffd" not in error, error)


def test_system_texts_are_russian_in_a_russian_locale(root):
    error = archive_while_written(root, "Downloads", RUSSIAN)
    check("the failure text is Russian and valid UTF-8",
          re.search("[А-Яа-яЁё]", error) is not None and "\ufffd" not in error, error)


run_tests((test_held_files_are_locked_and_stay, test_a_file_being_written_fails_its_group,
          test_system_texts_are_russian_in_a_russian_locale), "vellako-in-use-")
