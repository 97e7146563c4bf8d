#!/usr/bin/env python3
"""vellako-cli as a process: the bytes it writes, its exit statuses and its default folders.

Usage: check.py VERSION COMMAND...   (COMMAND: the program, behind Wine for a Windows build)
Folders are given relative to the working directory, so one test serves both platforms.
"""
import os
import pty
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

version, command = sys.argv[1], sys.argv[2:]
windows = command[-1].lower().endswith(".exe")
RULE = "=" * 50
failures = []
# Wine decodes the arguments with the Unix locale's character set.
ENV = dict(os.environ, LC_ALL="C.UTF-8")
# Wine's own diagnostics would land on standard error beside the program's.
ENV.setdefault("WINEDEBUG", "-all")
# The default folders come from the test's HOME alone, not from the caller's own settings.
ENV.pop("XDG_CONFIG_HOME", None)


def run(args, cwd, env=ENV, stdout=subprocess.PIPE):
    result = subprocess.run(command + args, cwd=cwd, env=env, stdout=stdout,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120)
    return result.returncode, result.stdout or b"", result.stderr.decode("utf-8")


def check(what, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)
        if detail:
            print("     " + str(detail).replace("\n", "\n     "))


def lines(*texts):
    return "".join(text + "\n" for text in texts).encode("utf-8")


def fixture(root, folder, files):
    os.makedirs(os.path.join(root, folder), exist_ok=True)
    for name in files:
        with open(os.path.join(root, folder, name), "w", encoding="utf-8") as f:
            f.write(name)


def moved(root, folder, category, name):
    return os.path.isfile(os.path.join(root, folder, "Архив", category, name))


def test_output_bytes(root):
    fixture(root, "Рабочий стол", ["отчёт.pdf"])
    status, out, err = run(["Рабочий стол"], root)
    expected = lines(RULE, "🚀 Запуск Vellako", RULE,
                     "\n📁 Обработка: Рабочий стол", "📂 Сканирование: Рабочий стол",
                     "📋 Найдено файлов: 1", "📦 отчёт.pdf → Документы/",
                     "✅ Сортировка завершена: 1 файлов",
                     "\n" + RULE, "✅ Успешно отсортировано: 1 файлов", RULE)
    check("a clean run exits 0", status == 0, (status, err))
    check("the lines are UTF-8, one each, as the engine gives them", out == expected,
          out.decode("utf-8", "replace"))
    check("a clean run writes nothing to standard error", err == "", err)
    check("the file was moved", moved(root, "Рабочий стол", "Документы", "отчёт.pdf"))


def test_failures(root):
    fixture(root, "Загрузки", ["song.mp3"])
    status, out, _ = run(["нет такой", "Загрузки" + os.sep], root)
    text = out.decode("utf-8")
    check("a missing folder exits 1", status == 1, status)
    check("a missing folder is named", "❌ Директория не найдена: нет такой\n" in text, text)
    check("the folder after it, given with a separator, is still processed",
          moved(root, "Загрузки", "Аудио", "song.mp3"))


def test_usage(root):
    fixture(root, "keep", ["a.txt"])
    for args in (["keep", "--bogus"], ["keep", ""], ["--restore", "keep", "--archive"]):
        status, out, err = run(args, root)
        check(f"{args} exits 2", status == 2, status)
        check(f"{args} writes only to standard error", out == b"" and
              "Использование: vellako-cli [--dry-run] [--archive | --restore] [ПАПКА...]\n" in err, (out, err))
    check("a refused command line touches nothing",
          sorted(os.listdir(os.path.join(root, "keep"))) == ["a.txt"])
    status, out, _ = run(["--version"], root)
    check("--version", status == 0 and out == lines("vellako-cli " + version), out)
    status, out, _ = run(["--help"], root)
    check("--help", status == 0 and out.decode("utf-8").startswith("Использование:") and
          "  --dry-run " in out.decode("utf-8"), out)


def tree(root):
    """Names, types, bytes and times of everything under root, folders included."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for name in [""] + dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            content = b""
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    content = f.read()
            seen[os.path.relpath(path, root)] = (info.st_mode, info.st_mtime_ns, content)
    return seen


def test_dry_run(root):
    fixture(root, "d", ["report.pdf", "old.txt", "photo.jpg"])
    fixture(root, os.path.join("d", "Архив", "Документы"), ["report.pdf"])
    for name in ("old.txt", os.path.join("Архив", "Документы", "report.pdf")):
        os.utime(os.path.join(root, "d", name), (1709640000, 1709640000))  # March 2024
    os.utime(os.path.join(root, "d"), (1709640000, 1709640000))
    args = ["--archive", "d", "нет такой", "d"]
    before = tree(root)
    status, out, err = run(["--dry-run"] + args, root)
    check("a dry run changes nothing, times included", tree(root) == before)
    text = out.decode("utf-8")
    notice = "ℹ️ Предварительный просмотр: ничего не изменено\n"
    check("a dry run ends with its notice", text.endswith(notice), text)
    real_status, real_out, _ = run(args, root)
    check("a dry run prints the run's lines", text[:-len(notice)] == real_out.decode("utf-8"),
          text + "\n---\n" + real_out.decode("utf-8"))
    check("a dry run exits as the run does", status == real_status == 1, (status, real_status, err))
    check("the run then made the changes shown",
          moved(root, "d", "Документы", "report(1).pdf") and
          moved(root, "d", "Документы", "Март 24.zip"))


def test_default_folders(root):
    if windows:
        # Wine gives every program the prefix's own profile folder, whatever the caller sets.
        return
    home = os.path.join(root, "дом")
    fixture(home, "Desktop", ["photo.png"])
    fixture(home, "Downloads", ["setup.deb"])
    check_defaults("with no folder the defaults", root, home, "Desktop", "Downloads")


def check_defaults(what, root, home, desktop, downloads):
    """A run with no folder processes `desktop` and `downloads` of `home`, and moves the
    photo.png and setup.deb lying there."""
    status, out, err = run([], root, dict(ENV, HOME=home))
    text = out.decode("utf-8")
    check(f"{what} are processed", status == 0 and
          f"\n📁 Обработка: {home}/{desktop}\n" in text and
          f"\n📁 Обработка: {home}/{downloads}\n" in text, (status, text, err))
    check(f"{what}: their files were moved",
          moved(home, desktop, "Изображения", "photo.png") and
          moved(home, downloads, "Прочее", "setup.deb"))


def user_dirs(home, text):
    os.makedirs(os.path.join(home, ".config"), exist_ok=True)
    with open(os.path.join(home, ".config", "user-dirs.dirs"), "w", encoding="utf-8") as f:
        f.write(text)


def test_system_folders(root):
    """The folders that xdg-user-dirs names in the user's language, and a desktop set to the
    home folder, which must never make a run sort the home."""
    if windows:
        return  # tests/windows/redirected_folders.sh
    home = os.path.join(root, "русский дом")
    fixture(home, "Рабочий стол", ["photo.png"])
    fixture(home, "Загрузки", ["setup.deb"])
    user_dirs(home, 'XDG_DESKTOP_DIR="$HOME/Рабочий стол"\nXDG_DOWNLOAD_DIR="$HOME/Загрузки"\n')
    check_defaults("a Russian home's own folders", root, home, "Рабочий стол", "Загрузки")

    home = os.path.join(root, "дом как стол")
    fixture(home, "", ["письмо.txt"])
    user_dirs(home, 'XDG_DESKTOP_DIR="$HOME/"\nXDG_DOWNLOAD_DIR="$HOME"\n')
    status, out, _ = run([], root, dict(ENV, HOME=home))
    text = out.decode("utf-8")
    check("a desktop set to the home falls back to ~/Desktop", status == 1 and
          f"❌ Директория не найдена: {home}/Desktop\n" in text and
          f"❌ Директория не найдена: {home}/Downloads\n" in text, (status, text))
    check("the home was left untouched",
          sorted(os.listdir(home)) == [".config", "письмо.txt"], os.listdir(home))


def refusal(folder):
    return f"❌ Эту папку упорядочивать нельзя: {folder} (в ней системные файлы или настройки программ)\n"


def check_refused(folder, cwd, env, options=("--dry-run",)):
    """The folder is refused with its line and status 2, and the folder given before it is not
    even begun."""
    status, out, err = run(list(options) + ["обычная", folder], cwd, env)
    check(f"{list(options)} {folder!r} is refused", status == 2 and out == b"" and
          err.startswith(refusal(folder)), (status, out, err))


def check_tidied(folder, cwd, env, on_disk=None):
    """A dry run shows the file lying in the folder moved, and the run then moves it; on_disk
    is the folder as this script reaches it, when the program is given another name."""
    status, out, err = run(["--dry-run", folder], cwd, env)
    check(f"{folder!r} is allowed", status == 0 and "📦 заметка.txt → Документы/\n" in
          out.decode("utf-8"), (status, out, err))
    status, _, err = run([folder], cwd, env)
    check(f"{folder!r} is tidied", status == 0 and
          os.path.isfile(os.path.join(on_disk or folder, "Архив", "Документы", "заметка.txt")),
          (status, err))


def test_protected_folders(root):
    """Folders that keep the system and the user's programs working are refused before any
    folder is touched; the folders beside them are still tidied. Only the fixture's own folders
    are ever given without --dry-run."""
    fixture(root, "обычная", ["заметка.txt"])
    if windows:
        for folder in ("C:\\", "c:\\WINDOWS", "C:\\windows\\system32"):
            check_refused(folder, root, ENV)
        allowed = os.path.join(root, "обычная")
        check_tidied("Z:" + allowed.replace("/", "\\"), root, ENV, allowed)
        return
    home = os.path.join(root, "дом")
    for folder in ("Документы", ".config", ".ssh", os.path.join(".local", "share")):
        fixture(home, folder, ["заметка.txt"])
    fixture(home, "", [".bashrc"])
    os.symlink(home, os.path.join(root, "к дому"))
    env = dict(ENV, HOME=home)
    before = tree(root)
    own = [home, home + "/", os.path.join(root, "к дому"), root, os.path.join(home, ".config"),
           os.path.join(home, ".ssh"), os.path.join(home, ".local", "share")]
    for folder in own:
        check_refused(folder, root, env)
        check_refused(folder, root, env, options=())
    for folder in ("/", "/etc", "/usr/share"):
        check_refused(folder, root, env)
    check("nothing was changed in a refused run", tree(root) == before)
    var_tmp = tempfile.mkdtemp(prefix="vellako-cli-", dir="/var/tmp")
    try:
        for folder in (os.path.join(home, "Документы"), os.path.join(root, "обычная"), var_tmp):
            fixture(folder, "", ["заметка.txt"])
            check_tidied(folder, root, env)
    finally:
        shutil.rmtree(var_tmp)


def test_reader_gone(root):
    if windows:
        return
    fixture(root, "pipe", ["a.txt"])
    read_end, write_end = os.pipe()
    os.close(read_end)  # a reader that went away before the first line
    try:
        status, _, err = run(["pipe"], root, stdout=write_end)
    finally:
        os.close(write_end)
    check("a reader that went away fails the run instead of killing it",
          status == 1 and err.startswith("❌ Критическая ошибка: "), (status, err))
    check("nothing was moved after the output failed",
          sorted(os.listdir(os.path.join(root, "pipe"))) == ["a.txt"])


def test_busy_folder(root):
    """A run already under way on the folder (here an flock held on it, as a run holds it):
    the program waits for it, says so once, and then does its work."""
    if windows or shutil.which("flock") is None:
        return
    fixture(root, "busy", ["a.txt"])
    holder = subprocess.Popen(["flock", os.path.join(root, "busy"), "sleep", "1.5"])
    try:
        time.sleep(0.3)
        status, out, err = run(["busy"], root)
    finally:
        holder.wait()
    text = out.decode("utf-8")
    check("a busy folder is waited for, then processed", status == 0, (status, err))
    check("the wait is told once",
          text.count("⏳ Папка уже обрабатывается другим запуском, ожидание…\n") == 1, text)
    check("the file was moved after the wait", moved(root, "busy", "Документы", "a.txt"))


def test_windows_console(root):
    """On a console the lines go out as UTF-16, whatever the console's code page: under Wine a
    pseudo-terminal makes standard output a console whose code page is not UTF-8, so bytes
    written as they are would come out garbled. Wine's console shows a character beyond
    U+FFFF (the rocket of the header) as two replacement characters, so only Cyrillic and the
    symbols within U+FFFF are compared here."""
    if not windows:
        return
    typescript = os.path.join(root, "typescript")
    program = " ".join(shlex.quote(part) for part in command + ["нет такой"])
    result = subprocess.run(["script", "-qec", program, typescript], cwd=root, env=ENV,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=120)
    with open(typescript, "rb") as f:
        shown = f.read().decode("utf-8", "replace")
    shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown).replace("\r", "")
    check("a console run exits 1 for a missing folder", result.returncode == 1,
          result.returncode)
    for line in (" Обработка: нет такой\n", "\n❌ Директория не найдена: нет такой\n",
                 "\n✅ Успешно отсортировано: 0 файлов\n"):
        check(f"the console shows {line.strip()!r}", line in shown, shown)


def run_on_terminal(args, cwd, stdout_too=False):
    """Runs with standard error on a pseudo-terminal (standard output too when asked, else a
    pipe); returns the status, standard output and what reached the terminal, each chunk as
    read with the time it was read at."""
    master, slave = pty.openpty()
    chunks = []

    def read():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                return  # the last writer has gone
            if not data:
                return
            chunks.append((time.monotonic(), data))

    reader = threading.Thread(target=read)
    reader.start()
    try:
        result = subprocess.run(command + args, cwd=cwd, env=ENV, stdin=subprocess.DEVNULL,
                                stdout=slave if stdout_too else subprocess.PIPE, stderr=slave,
                                timeout=300)
    finally:
        os.close(slave)
        reader.join()
        os.close(master)
    return result.returncode, result.stdout or b"", chunks


def screen_lines(transcript):
    """The lines a terminal shows for these bytes: "\\r" goes back to the line's start, and of
    the escape sequences that Wine's console adds, "erase to the end of the line" counts and
    showing or hiding the cursor does not."""
    shown, line, at = [], [], 0
    for token in re.findall(r"\x1b\[[0-9;?]*[A-Za-z]|.", transcript.decode("utf-8", "replace"),
                            re.S):
        if token == "\x1b[K":
            del line[at:]
        elif token.startswith("\x1b["):
            pass
        elif token == "\r":
            at = 0
        elif token == "\n":
            shown.append("".join(line).rstrip(" "))
            line, at = [], 0
        else:
            line[at:at + 1] = [token]
            at += 1
    return shown, "".join(line).rstrip(" ")


def without_wide(text):
    """Wine's console shows a character beyond U+FFFF as replacement characters (see
    test_windows_console); such characters are left out on both sides there."""
    if not windows:
        return text
    return "".join(c for c in text if ord(c) <= 0xFFFF and c != "\ufffd")


def progress_fixture(root, name):
    """One month of old files, text and random bytes, one of them larger than a compressing
    pool holds in flight."""
    folder = os.path.join(root, name)
    os.makedirs(folder)
    sizes = [24 << 20, 3 << 20] + [40 << 10] * 20
    for i, size in enumerate(sizes):
        path = os.path.join(folder, f"файл {i}." + ("txt" if i % 2 == 0 else "bin"))
        with open(path, "wb") as f:
            f.write(os.urandom(size) if i % 2 else (b"progress %d\n" % i) * (size // 11 + 1))
        os.utime(path, (1709640000, 1709640000))  # March 2024
    return sum(sizes)


SHARE = re.compile(r"^(Сортировка|Архивирование|Возврат): (\d+)% \((.*)\)(, осталось около .*)?$")


def progress_texts(shown):
    """The texts the progress line took, in order, from what reached the terminal."""
    texts = [re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", t).strip(" ")
             for t in shown.decode("utf-8", "replace").split("\r")]
    return [t for t in texts if t]


def test_progress(root):
    """On a terminal standard error carries one progress line, rewritten in place and
    cleared at the end; standard output is what it is without one."""
    for name in ("tty", "plain", "quiet", "both"):
        progress_fixture(root, name)
    status, out, chunks = run_on_terminal(["--archive", "tty"], root)
    shown = b"".join(data for _, data in chunks)
    plain_status, plain_out, plain_err = run(["--archive", "plain"], root)
    check("a run on a terminal exits as without one", status == plain_status == 0,
          (status, plain_status, plain_err))
    check("without a terminal standard error stays empty", plain_err == "", plain_err)
    check("standard output is the same with a terminal on standard error",
          out.replace(b"tty", b"plain") == plain_out, out.decode("utf-8", "replace"))
    texts = progress_texts(shown)
    shares = [SHARE.match(t) for t in texts]
    check("the terminal got progress lines only", texts and all(shares), texts[:20])
    if texts and all(shares):
        steps = [m.group(1) for m in shares]
        numbers = [int(m.group(2)) for m in shares]
        check("every share is between 0 and 100 %", all(0 <= n <= 100 for n in numbers),
              numbers)
        check("both steps are shown, each reaching 100 %",
              "Сортировка: 100% (22 из 22 файлов)" in texts and
              any(t.startswith("Архивирование: 100% (") for t in texts), texts)
        # Each category folder is a step of its own, told apart by its total; a fast one
        # is first shown well past 0 %.
        packing = [(m.group(3).split(" из ")[-1], int(m.group(2)))
                   for m in shares if m.group(1) == "Архивирование"]
        check("a share never goes back within a step", all(
            b >= a or b_total != a_total
            for (a_total, a), (b_total, b) in zip(packing, packing[1:])), packing)
    check("the line is cleared at the end", screen_lines(shown) == ([], ""),
          screen_lines(shown))

    # The way back has a line of its own, in the bytes it puts back (27.8 MiB).
    status, _, chunks = run_on_terminal(["--restore", "tty"], root)
    shown = b"".join(data for _, data in chunks)
    texts = progress_texts(shown)
    restoring = [SHARE.match(t) for t in texts]
    check("a restore on a terminal shows its own progress, reaching 100 %",
          status == 0 and texts and all(m and m.group(1) == "Возврат" for m in restoring) and
          "Возврат: 100% (28 из 28 МБ)" in texts, (status, texts[:20]))
    check("the restore's line is cleared at the end", screen_lines(shown) == ([], ""),
          screen_lines(shown))

    status, out, chunks = run_on_terminal(["--archive", "--no-progress", "quiet"], root)
    check("--no-progress shows nothing on the terminal", status == 0 and not chunks, chunks)

    # Standard output on the same terminal: the log lines it shows are whole, in order.
    status, _, chunks = run_on_terminal(["--archive", "both"], root, stdout_too=True)
    lines_shown, last = screen_lines(b"".join(data for _, data in chunks))
    expected = plain_out.decode("utf-8").replace("plain", "both").split("\n")
    on_screen = [without_wide(line) for line in lines_shown + [last]]
    check("a terminal shared with the log shows every log line whole",
          status == 0 and on_screen == [without_wide(line) for line in expected],
          "\n".join(on_screen))


for test in (test_output_bytes, test_failures, test_usage, test_dry_run, test_default_folders,
             test_system_folders, test_protected_folders, test_reader_gone,
             test_busy_folder, test_windows_console, test_progress):
    root = tempfile.mkdtemp(prefix="vellako-cli-")
    try:
        test(root)
    finally:
        shutil.rmtree(root)

sys.exit(1 if failures else 0)
