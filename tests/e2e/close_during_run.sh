#!/usr/bin/env bash
# End to end: the user closes the window in the middle of a long run. The program must end
# at once with status 0, and every file's content must still be somewhere on disk: in its
# old place, in a category folder or inside a finished archive.
# Usage: close_during_run.sh PROGRAM [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/x11.sh"
ensure_x_server "$0" "$@"
files=${VELLAKO_E2E_FILES:-40000}

make_home
# Every file holds its own name; half of them are old enough to be packed.
/usr/bin/python3 - "$home/Desktop" "$files" <<'PY'
import os, sys, time
folder, count = sys.argv[1], int(sys.argv[2])
old = time.time() - 90 * 86400
for i in range(count):
    name = f"файл {i:05d}.txt"
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(name)
    if i % 2:
        os.utime(path, (old, old))
PY

start_window "$@"
toggle_archiving
press_action_button
# Close once the run is visibly under way: the files going into their category show that
# the press started a run (a restore or a press that hit nothing moves none).
documents="$home/Desktop/Архив/Документы"
under_way() {
    [ -d "$documents" ] && [ "$(find "$documents" -maxdepth 1 -type f | head -n 500 | wc -l)" -ge 500 ]
}
for _ in $(seq 600); do
    under_way && break
    sleep 0.05
done
under_way || { echo "FAIL: the button did not start a run"; cat "$home/program.log"; exit 1; }
close_window
start=$closed_at
timeout 10 tail --pid="$app_pid" -f /dev/null || { echo "FAIL: the program did not end"; exit 1; }
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
status=0
wait "$app_pid" || status=$?
echo "closed during the run: exit status $status after ${elapsed_ms} ms"
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; cat "$home/program.log"; exit 1; }
# Wine's own process teardown adds about a second, so its caller allows more.
limit_ms=${VELLAKO_E2E_EXIT_LIMIT_MS:-2000}
[ "$elapsed_ms" -lt "$limit_ms" ] || { echo "FAIL: took ${elapsed_ms} ms to end"; exit 1; }

/usr/bin/python3 - "$home/Desktop" "$files" <<'PY'
import os, sys, zipfile
folder, count = sys.argv[1], int(sys.argv[2])
found, left, packed = set(), 0, 0
for root, _, names in os.walk(folder):
    for name in names:
        path = os.path.join(root, name)
        if name.endswith(".zip"):
            try:
                with zipfile.ZipFile(path) as z:
                    for member in z.namelist():
                        assert z.read(member).decode() == member, member
                        found.add(member)
                        packed += 1
            except zipfile.BadZipFile:
                pass  # cut short while written: its files were not deleted yet
            continue
        with open(path, encoding="utf-8") as f:
            assert f.read() == name, path
        found.add(name)
        left += root == folder
expected = {f"файл {i:05d}.txt" for i in range(count)}
missing = expected - found
assert not missing, f"{len(missing)} files lost, e.g. {sorted(missing)[:3]}"
assert left > 0 or packed < count // 2, "the run had finished before the close: use more files"
print(f"all {count} files kept: {left} not yet sorted, {packed} packed")
PY
echo "e2e close during run: OK"
