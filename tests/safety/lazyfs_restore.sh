#!/usr/bin/env bash
# Power cuts during and right after restores, on LazyFS: a FUSE file system that keeps every
# byte written through it in a cache of its own until its file is flushed, and drops the
# cache on command, as a power cut does to a disk. A flush of the whole file system (syncfs)
# does not reach it, as it reaches no FUSE disk (ntfs-3g, exFAT, sshfs).
#
# Each cut restores a fresh copy of one folder whose ~300 files `vellako-cli --archive`
# packed into monthly archives (on the real disk, flushed), through a LazyFS mount of it.
# The cuts are spread evenly over 80 % of the restore's time, measured first; the last fifth come
# after the restore has ended with exit status 0. After each cut, what the real disk holds:
#   lost   an original that is neither in the folder with its bytes nor in an archive there
#   torn   a file under a real name in the folder whose bytes are not its original's
#   time   a file with its original's bytes but another modification time
# then a restore to completion on the real disk must put every original back exactly once.
#
# Usage: tests/safety/lazyfs_restore.sh [CUTS]   (default 20; as root, where FUSE is)
# Environment: VELLAKO_CLI (default build/default/src/vellako-cli), LAZYFS (default
# /var/tmp/lazyfs/lazyfs/build/lazyfs, built by ../shared/tools/lazyfs/build.sh), FILES (300),
# WORK (a folder on a real disk, default /var/tmp/vellako-lazyfs). Exit status 0 when no
# cut lost, tore or mistimed anything and every rerun finished the job.
set -euo pipefail
cd "$(dirname "$0")/../.."
cuts=${1:-20}
cli=$(realpath "${VELLAKO_CLI:-build/default/src/vellako-cli}")
lazyfs=${LAZYFS:-/var/tmp/lazyfs/lazyfs/build/lazyfs}
files=${FILES:-300}
work=${WORK:-/var/tmp/vellako-lazyfs}
checker=$(realpath tests/safety/lazyfs_check.py)

[ -x "$cli" ] || { echo "no vellako-cli at $cli" >&2; exit 2; }
[ -x "$lazyfs" ] || { echo "no LazyFS at $lazyfs (build it with build.sh)" >&2; exit 2; }
[ -e /dev/fuse ] || { echo "no /dev/fuse" >&2; exit 2; }
case $work in *-o* | *-O*) echo "WORK must not contain -o (LazyFS ignores its config then)" >&2; exit 2 ;; esac

backing=$work/backing
mnt=$work/mnt
pristine=$work/pristine
lazy_pid=
restore_pid=
cleanup() {
    [ -z "$restore_pid" ] || kill -KILL "$restore_pid" 2>/dev/null || true
    [ -z "$lazy_pid" ] || kill -KILL "$lazy_pid" 2>/dev/null || true
    fusermount3 -u "$mnt" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fusermount3 -u "$mnt" 2>/dev/null || true
rm -rf "$work"
mkdir -p "$backing" "$mnt" "$pristine"
mkfifo "$work/done.fifo"
exec 7<>"$work/done.fifo" # open from the start, so that LazyFS's answer never blocks it
cat >"$work/lazyfs.toml" <<T
[faults]
fifo_path="$work/faults.fifo"
fifo_path_completed="$work/done.fifo"
[cache]
apply_eviction=false
[cache.simple]
custom_size="512mb"
blocks_per_page=1
[filesystem]
log_all_operations=false
logfile="$work/lazyfs.log"
T

# ---- the folder, packed once -------------------------------------------------------------

python3 "$checker" make "$pristine/folder" "$files" "$work/originals.json"
"$cli" --archive --no-progress "$pristine/folder" >"$work/pack.log"
python3 "$checker" packed "$pristine/folder" "$work/originals.json"
sync -f "$pristine"

fresh_folder() {
    rm -rf "${backing:?}/folder"
    cp -a "$pristine/folder" "$backing/folder"
    sync -f "$backing"
}

mount_lazyfs() {
    "$lazyfs" "$mnt" --config-path "$work/lazyfs.toml" -o modules=subdir \
        -o subdir="$backing" -f >>"$work/lazyfs.out" 2>&1 &
    lazy_pid=$!
    for _ in $(seq 100); do
        mountpoint -q "$mnt" && [ -p "$work/faults.fifo" ] && return 0
        sleep 0.05
    done
    echo "LazyFS did not mount" >&2
    exit 1
}

# Everything not flushed is dropped, then LazyFS dies as the machine does.
power_cut() {
    [ -z "$restore_pid" ] || kill -KILL "$restore_pid" 2>/dev/null || true
    [ -z "$restore_pid" ] || wait "$restore_pid" 2>/dev/null || true
    restore_pid=
    echo lazyfs::clear-cache >"$work/faults.fifo"
    local line
    while read -r -t 30 line <&7; do
        [ "$line" != finished::clear-cache ] || break
    done
    [ "$line" = finished::clear-cache ] || { echo "LazyFS did not clear its cache" >&2; exit 1; }
    kill -KILL "$lazy_pid"
    wait "$lazy_pid" 2>/dev/null || true
    lazy_pid=
    fusermount3 -u "$mnt"
}

now() { date +%s.%N; }

# ---- the restore's time, uncut -----------------------------------------------------------

fresh_folder
mount_lazyfs
start=$(now)
"$cli" --restore --no-progress "$mnt/folder" >"$work/restore.log"
took=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
power_cut
echo "restore of $files files through LazyFS, uncut: $took s; then a cut:" \
    "$(python3 "$checker" cut "$backing/folder" "$work/originals.json")"

# ---- the cuts ----------------------------------------------------------------------------

failed=0
during=$((cuts - cuts / 5))
for ((i = 1; i <= cuts; i++)); do
    fresh_folder
    mount_lazyfs
    "$cli" --restore --no-progress "$mnt/folder" >"$work/restore.log" 2>&1 &
    restore_pid=$!
    if ((i <= during)); then
        delay=$(awk -v t="$took" -v i="$i" -v n="$during" 'BEGIN { printf "%.3f", 0.8 * t * i / (n + 1) }')
        sleep "$delay"
        when="at ${delay} s"
        kill -0 "$restore_pid" 2>/dev/null || when="$when (it had ended)"
    else
        status=0
        wait "$restore_pid" || status=$?
        restore_pid=
        when="right after exit $status"
    fi
    power_cut
    verdict=$(python3 "$checker" cut "$backing/folder" "$work/originals.json")
    "$cli" --restore --no-progress "$backing/folder" >"$work/rerun.log" 2>&1 || true
    rerun=$(python3 "$checker" complete "$backing/folder" "$work/originals.json")
    printf 'cut %2d %-28s %s; rerun: %s\n' "$i" "$when" "$verdict" "$rerun"
    case "$verdict $rerun" in
    *"lost 0 torn 0 time 0"*complete*) ;;
    *) failed=$((failed + 1)) ;;
    esac
done
echo "$cuts cuts, $failed with a loss, a torn or mistimed file, or an unfinished rerun"
[ "$failed" = 0 ]
