#!/usr/bin/env python3
"""vellako-cli.exe under Wine where the file system refuses what the run asks of it.

A packed file that the system reports deleted but that stays (Linux will not unlink an
immutable file, which Wine learns only after it has said yes) is reported as not deleted,
and the run fails; two files that differ only in case, which a Linux folder holds side by
side, are each deleted without such a line. A file named "Архив" in the way stops the sorting with a line that names
it, the system's text after it in the user's language: English by default, Russian with
LANG=ru_RU.UTF-8. Runs as root, for chattr.
Usage: refusals.py WINE vellako-cli.exe
"""
import contextlib
import os
import re
import subprocess
import sys

from wine_cli import ENV, JANUARY_2024, RUSSIAN, check, run_tests, runner

wine, cli = sys.argv[1:3]
run = runner(wine, cli)


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)


@contextlib.contextmanager
def immutable(path):
    subprocess.run(["chattr", "+i", path], check=True)
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", path], check=True)


def test_a_packed_file_that_stays_is_not_reported_deleted(root):
    documents = os.path.join(root, "Папка", "Архив", "Документы")
    for name in ("отчёт.txt", "устав.txt"):
        write(os.path.join(documents, name), name)
        os.utime(os.path.join(documents, name), (JANUARY_2024, JANUARY_2024))
    with immutable(os.path.join(documents, "устав.txt")):
        status, out = run(["--archive", "Папка"], root)
        left = sorted(os.listdir(documents))
    check("the run fails", status == 1, (status, out))
    check("the file that stayed gets the line of a failed deletion",
          "⚠️ Не удалось удалить устав.txt: файл остался на месте\n" in out, out)
    check("the other one is deleted, and both are in the archive",
          "🗜️ Документы/Январь 24.zip: 2 файлов\n" in out and
          left == ["Январь 24.zip", "устав.txt"], (left, out))


def test_case_twins_packed_from_one_folder_are_each_deleted(root):
    # Linux tells the two names apart, while Wine finds either under the other's name.
    documents = os.path.join(root, "Папка", "Архив", "Документы")
    for name in ("Report.txt", "report.txt"):
        write(os.path.join(documents, name), name)
        os.utime(os.path.join(documents, name), (JANUARY_2024, JANUARY_2024))
    status, out = run(["--archive", "Папка"], root)
    left = sorted(os.listdir(documents))
    check("the twins are packed and deleted without a failed deletion",
          status == 0 and "Не удалось удалить" not in out and
          left == ["Январь 24(1).zip", "Январь 24.zip"], (status, left, out))


def critical_line(root, env):
    write(os.path.join(root, "Папка", "Архив"), "not a folder")
    write(os.path.join(root, "Папка", "a.txt"), "a")
    status, out = run(["Папка"], root, env)
    check("a file in the way fails the run and moves nothing",
          status == 1 and os.path.exists(os.path.join(root, "Папка", "a.txt")), (status, out))
    found = re.search(r"^❌ Критическая ошибка: Архив: (.+)$", out, re.M)
    check("the critical line names the entry in the way", found is not None, out)
    return found.group(1) if found else ""


def test_the_entry_in_the_way_is_named_in_english_by_default(root):
    error = critical_line(root, ENV)
    check("the text is in English", "exists" in error and
          re.search("[А-Яа-яЁё]", error) is None, error)


def test_the_entry_in_the_way_is_named_in_russian_in_a_russian_locale(root):
    error = critical_line(root, RUSSIAN)
    check("the text is Russian and valid UTF-8",
          re.search("[А-Яа-яЁё]", error) is not None and "\ufffd" not in error and
          re.search("[A-Za-z]", error) is None, error)


run_tests((test_a_packed_file_that_stays_is_not_reported_deleted,
           test_case_twins_packed_from_one_folder_are_each_deleted,
          test_the_entry_in_the_way_is_named_in_english_by_default,
          test_the_entry_in_the_way_is_named_in_russian_in_a_russian_locale), "vellako-refusals-")
