#!/usr/bin/env python3
"""Reads this machine's apt sources, both the one-line and the deb822 form.

  apt_sources.py base      prints "URI SUITE" of the first Debian entry with "main", for
                           debootstrap
  apt_sources.py keyrings  prints the keyring files the enabled entries name (Signed-By)
"""
import glob
import os
import sys

ROOT = os.environ.get("VELLAKO_APT_ROOT", "/etc/apt")


def one_line_entries(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if not words or words[0] != "deb":
                continue
            options, words = {}, words[1:]
            if words and words[0].startswith("["):
                while words:
                    word = words.pop(0).strip("[]")
                    if "=" in word:
                        key, value = word.split("=", 1)
                        options[key.lower()] = value
                    if "]" in word or not words:
                        break
            if len(words) >= 2:
                yield {"uris": [words[0]], "suites": [words[1]], "components": words[2:],
                       "signed-by": options.get("signed-by", "")}


def deb822_entries(path):
    with open(path, encoding="utf-8") as f:
        paragraphs = f.read().split("\n\n")
    for paragraph in paragraphs:
        fields, key = {}, None
        for line in paragraph.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0].isspace() and key:
                fields[key] += " " + line.strip()
                continue
            key, _, value = line.partition(":")
            key = key.strip().lower()
            fields[key] = value.strip()
        if "deb" not in fields.get("types", "").split():
            continue
        if fields.get("enabled", "yes").lower() == "no":
            continue
        yield {"uris": fields.get("uris", "").split(), "suites": fields.get("suites", "").split(),
               "components": fields.get("components", "").split(),
               "signed-by": fields.get("signed-by", "")}


def entries():
    files = [os.path.join(ROOT, "sources.list")] + sorted(glob.glob(os.path.join(ROOT, "sources.list.d", "*.list")))
    for path in files:
        if os.path.isfile(path):
            yield from one_line_entries(path)
    for path in sorted(glob.glob(os.path.join(ROOT, "sources.list.d", "*.sources"))):
        yield from deb822_entries(path)


def main():
    if sys.argv[1:] == ["base"]:
        for entry in entries():
            if entry["uris"] and entry["suites"] and "main" in entry["components"]:
                print(entry["uris"][0], entry["suites"][0])
                return 0
        print("no Debian source with the main component in " + ROOT, file=sys.stderr)
        return 1
    if sys.argv[1:] == ["keyrings"]:
        # A keyring given inline (a PGP block) needs no file.
        for keyring in sorted({e["signed-by"] for e in entries() if e["signed-by"].startswith("/")}):
            print(keyring)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


sys.exit(main())
