#!/usr/bin/env python3
"""The folder of lazyfs_restore.sh: made, and read back after a power cut.

  make FOLDER COUNT ORIGINALS   COUNT old files of random bytes, their names, hashes and
                                times written to ORIGINALS (JSON)
  packed FOLDER ORIGINALS       every original is in one of the archives under Архив
  cut FOLDER ORIGINALS          one line: restored, in archives, lost, torn, time, temporaries
  complete FOLDER ORIGINALS     "complete" when every original lies in FOLDER exactly once
                                with its bytes and time and no archive is left
"""
import hashlib
import json
import os
import random
import re
import sys
import zipfile

TEMPORARY = re.compile(r"^\.vellako-[0-9a-f]{16}\.tmp$")
NUMBERED = re.compile(r"^(.*)\(\d+\)(\.[^.]*)?$")
# Names of several categories, Cyrillic among them, so that several archives are written.
STEMS = ["отчёт", "scan", "фото", "IMG_2024", "песня", "track", "заметки", "invoice"]
EXTENSIONS = [".txt", ".pdf", ".docx", ".jpg", ".png", ".mp3", ".mp4", ".zip", ".csv"]
# Four old months of 2024, at odd seconds.
MONTHS = [1704067201, 1706745603, 1709251205, 1711929607]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def make(folder, count, originals_path):
    rng = random.Random(20241217)
    os.makedirs(folder)
    originals = {}
    for i in range(count):
        name = f"{rng.choice(STEMS)} {i}{rng.choice(EXTENSIONS)}"
        # Mostly small, some of a few hundred KiB, a few empty.
        size = rng.choice([0, rng.randint(1, 4096), rng.randint(4096, 65536),
                           rng.randint(65536, 512 * 1024)])
        data = rng.randbytes(size)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        mtime = rng.choice(MONTHS) + rng.randint(0, 20 * 86400)
        os.utime(path, (mtime, mtime))
        originals[name] = {"sha": sha(data), "mtime": mtime}
    with open(originals_path, "w", encoding="utf-8") as f:
        json.dump(originals, f, ensure_ascii=False)


def archived(folder):
    """Name -> hashes of the entries of every archive under Архив that can be read."""
    found = {}
    for root, _, names in os.walk(os.path.join(folder, "Архив")):
        for name in names:
            if not name.endswith(".zip"):
                continue
            try:
                with zipfile.ZipFile(os.path.join(root, name)) as z:
                    for info in z.infolist():
                        found.setdefault(info.filename, set()).add(sha(z.read(info)))
            except (zipfile.BadZipFile, OSError, ValueError):
                pass  # a torn archive holds nothing
    return found


def top_files(folder):
    """Regular files lying directly in the folder, temporaries apart."""
    files, temporaries = {}, 0
    for entry in os.scandir(folder):
        if not entry.is_file(follow_symlinks=False):
            continue
        if TEMPORARY.match(entry.name):
            temporaries += 1
            continue
        with open(entry.path, "rb") as f:
            files[entry.name] = (sha(f.read()), int(entry.stat().st_mtime))
    return files, temporaries


def original_name(name):
    m = NUMBERED.match(name)
    return m.group(1) + (m.group(2) or "") if m else name


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def packed(folder, originals):
    found = archived(folder)
    missing = [n for n, o in originals.items() if o["sha"] not in found.get(n, set())]
    top, _ = top_files(folder)
    if missing or top:
        sys.exit(f"not packed: {len(missing)} missing from the archives, {len(top)} loose")


def cut(folder, originals):
    top, temporaries = top_files(folder)
    found = archived(folder)
    restored = torn = mistimed = 0
    back = set()
    for name, (digest, mtime) in top.items():
        original = originals.get(original_name(name))
        if original is None or original["sha"] != digest:
            torn += 1
            continue
        restored += 1
        back.add(original_name(name))
        if mtime != original["mtime"]:
            mistimed += 1
    in_archives = lost = 0
    for name, original in originals.items():
        if original["sha"] in found.get(name, set()):
            in_archives += 1
        elif name not in back:
            lost += 1
    print(f"restored {restored:3d}, in archives {in_archives:3d}, "
          f"lost {lost} torn {torn} time {mistimed}, temporaries {temporaries}")


def complete(folder, originals):
    top, temporaries = top_files(folder)
    problems = []
    for name, original in originals.items():
        if top.get(name) != (original["sha"], original["mtime"]):
            problems.append(f"{name} not back as it was")
    extra = [n for n in top if n not in originals]
    if extra:
        problems.append(f"{len(extra)} extra files, e.g. {extra[0]}")
    if temporaries:
        problems.append(f"{temporaries} temporaries")
    if os.path.exists(os.path.join(folder, "Архив")):
        left = sum(len(f) for _, _, f in os.walk(os.path.join(folder, "Архив")))
        problems.append(f"Архив still holds {left} files")
    print("complete" if not problems else "INCOMPLETE: " + "; ".join(problems[:3]))


def main():
    what, folder = sys.argv[1], sys.argv[2]
    if what == "make":
        make(folder, int(sys.argv[3]), sys.argv[4])
    elif what == "packed":
        packed(folder, load(sys.argv[3]))
    elif what == "cut":
        cut(folder, load(sys.argv[3]))
    elif what == "complete":
        complete(folder, load(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
