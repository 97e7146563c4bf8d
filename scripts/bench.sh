#!/usr/bin/env bash
# Engine benchmarks, each measured side by side with its baselines in one run:
#   sort   20,000 empty files in one folder   vs a bare C loop (stat, stat of the target,
#                                                rename)
#   small  5,000 old text files of 1-8 KB     vs zip -q -6 (Info-ZIP) + rm of the packed
#                                                files, and vs zip -q -6 alone; the engine
#                                                also with a pool of one compressing thread
#   large  512 MiB of old files, half text, half random bytes, once as 2 files of 256 MiB
#          and once as files of 64 KiB to 16 MiB: the same sides, and peak memory
#   scale  sorting then archiving 10,000 and 100,000 files: time ratio and peak memory
#
# Each figure is the median of BENCH_REPS runs (default 3) after one warm-up run of every
# side; the sides take turns at going first. The page cache stays warm for all sides (the
# fixtures are hard-linked copies of one pristine tree, synced before each run). Times are
# wall-clock times of whole processes, start-up included on every side; CPU times (user +
# system) are printed as a cross-check for a busy machine. Fixtures live under
# build/bench/fixtures (a disk, not tmpfs) and are removed at the end.
#
# Usage: scripts/bench.sh [sort|small|large|scale]...   (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
reps=${BENCH_REPS:-3}
build=$root/build/bench
fixtures=$build/fixtures
wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || wanted=(sort small large scale)

./scripts/install-deps.sh
# The options are set once; a later configure keeps what the build directory already has
# (tests switched on there, say).
configure=(-DCMAKE_BUILD_TYPE=Release)
if [ ! -f "$build/CMakeCache.txt" ]; then
    configure+=(-G Ninja -DVELLAKO_BUILD_GUI=OFF -DVELLAKO_BUILD_TESTS=OFF)
fi
cmake -S . -B "$build" "${configure[@]}" >/dev/null
cmake --build "$build" --target vellako_bench vellako_baseline_sort >/dev/null
bench=$build/bench/vellako_bench
baseline_sort=$build/bench/vellako_baseline_sort

# One run at a time: a second one would delete the first one's fixtures.
exec 9>"$build/bench.lock"
if ! flock -n 9; then
    echo "another scripts/bench.sh is running" >&2
    exit 1
fi
rm -rf "$fixtures"
mkdir -p "$fixtures"
trap 'rm -rf "$fixtures"' EXIT
work=$fixtures/work
last=$fixtures/last.out

# ---- helpers ---------------------------------------------------------------------------

# Runs "$@" with stdout to $last; prints its wall time and its CPU time (user + system,
# children included) in seconds.
timed() {
    local TIMEFORMAT='%3R %3U %3S' times
    times=$({ time "$@" >"$last" 2>"$fixtures/stderr"; } 2>&1) || {
        cat "$fixtures/stderr" >&2
        return 1
    }
    awk '{ printf "%s %.3f\n", $1, $2 + $3 }' <<<"$times"
}

# A field of the engine's report line, e.g. field peak_rss_kib.
field() {
    sed -n "s/.* $1=\([^ ]*\).*/\1/p" "$last"
}

median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

at_most() { # value goal
    awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g ? "met" : "MISSED") }'
}

below() { # value goal
    awk -v v="$1" -v g="$2" 'BEGIN { print (v < g ? "met" : "MISSED") }'
}

mib() {
    awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

# Pristine fixture -> $work, as hard links: quick, same inodes, same cache. The copy is
# synced, so that no side's fsync pays for committing the copy's metadata.
fresh_copy() {
    rm -rf "$work"
    cp -al "$1" "$work"
    sync -f "$work"
}

check_engine() { # key expected
    local got
    got=$(field "$1")
    if [ "$got" != "$2" ] || [ "$(field errors)" != 0 ]; then
        echo "engine run went wrong: $1=$got (want $2): $(cat "$last")" >&2
        exit 1
    fi
}

# Runs every side (a function) $reps times after one warm-up run, each time on a fresh copy
# of the pristine fixture, rotating which side goes first. Sets wall[side] and cpu[side]
# (medians) and engine_rss_kib, the largest peak RSS of the first side, the engine.
# Arguments: pristine fixture, engine side, baseline sides.
declare -A wall cpu
measure() {
    local pristine=$1
    shift
    local sides=("$@") n=$# i k side out t c rss
    local -A walls=() cpus=()
    engine_rss_kib=0
    for side in "${sides[@]}"; do
        fresh_copy "$pristine"
        timed "$side" >/dev/null
    done
    for ((i = 0; i < reps; i++)); do
        for ((k = 0; k < n; k++)); do
            side=${sides[(i + k) % n]}
            fresh_copy "$pristine"
            out=$(timed "$side")
            read -r t c <<<"$out"
            walls[$side]+="$t "
            cpus[$side]+="$c "
            if [ "$side" = "${sides[0]}" ]; then
                rss=$(field peak_rss_kib)
                if ((rss > engine_rss_kib)); then engine_rss_kib=$rss; fi
            fi
        done
    done
    rm -rf "$work"
    for side in "${sides[@]}"; do
        # shellcheck disable=SC2086 # one word per run
        wall[$side]=$(median ${walls[$side]})
        # shellcheck disable=SC2086
        cpu[$side]=$(median ${cpus[$side]})
    done
}

report() { # label engine-side baseline-side baseline-name goal
    local r
    r=$(ratio "${wall[$2]}" "${wall[$3]}")
    printf '%s: vellako %.2f s, %s %.2f s, ratio %s (goal <= %s) %s\n' \
        "$1" "${wall[$2]}" "$4" "${wall[$3]}" "$r" "$5" "$(at_most "$r" "$5")"
    printf '    CPU time: vellako %.2f s, %s %.2f s, ratio %s\n' \
        "${cpu[$2]}" "$4" "${cpu[$3]}" "$(ratio "${cpu[$2]}" "${cpu[$3]}")"
}

# ---- sorting ---------------------------------------------------------------------------

sort_engine() { "$bench" sort "$work" && check_engine sorted 20000; }
sort_base() { "$baseline_sort" "$work"; }

bench_sort() {
    "$bench" make-empty "$fixtures/sort" 20000
    measure "$fixtures/sort" sort_engine sort_base
    report "sort 20000 empty files" sort_engine sort_base "bare C loop" 1.30
    rm -rf "$fixtures/sort"
}

# ---- archiving -------------------------------------------------------------------------

# The fixtures are the sorted state: old files in one category folder, all of one month, so
# every side writes one archive of the same files in that folder. The engine's time
# includes its fsync of the archive and the deletion of the packed files; zip + rm deletes
# them too but does not fsync; zip alone does neither.
archive_engine() { "$bench" archive "$work" && check_engine archived "$expected_files"; }
archive_one_thread() {
    "$bench" archive-one-thread "$work" && check_engine archived "$expected_files"
}
zip_rm() {
    (cd "$work/Архив/Документы" && zip -q -6 "Март 24.zip" -@ <"$fixtures/names" &&
        xargs -d '\n' rm -f -- <"$fixtures/names")
}
zip_alone() {
    (cd "$work/Архив/Документы" && zip -q -6 "Март 24.zip" -@ <"$fixtures/names")
}

prepare_archive_fixture() { # name make-args...
    local name=$1
    shift
    "$bench" "$@"
    (cd "$fixtures/$name/Архив/Документы" && ls -U) >"$fixtures/names"
    expected_files=$(wc -l <"$fixtures/names")
}

# One more engine run whose archive is read back: every file is in it and it tests clean.
verify_archive() { # pristine fixture
    fresh_copy "$1"
    archive_engine >"$last"
    local zip_file="$work/Архив/Документы/Март 24.zip" entries
    entries=$(unzip -Z1 "$zip_file" | wc -l)
    if [ "$entries" != "$expected_files" ] || ! unzip -tqq "$zip_file" >/dev/null; then
        echo "archive check failed: $entries entries, want $expected_files" >&2
        exit 1
    fi
    rm -rf "$work"
}

archive_pair() { # label fixture goal
    measure "$2" archive_engine zip_rm zip_alone archive_one_thread
    report "$1" archive_engine zip_rm "zip -q -6 + rm" "$3"
    report "  the same" archive_engine zip_alone "zip -q -6 alone" "$3"
    printf '  pool of one thread: %.2f s (CPU %.2f s), ratio %s to zip -q -6 alone; the full pool is %sx as fast\n' \
        "${wall[archive_one_thread]}" "${cpu[archive_one_thread]}" \
        "$(ratio "${wall[archive_one_thread]}" "${wall[zip_alone]}")" \
        "$(ratio "${wall[archive_one_thread]}" "${wall[archive_engine]}")"
    verify_archive "$2"
}

bench_small() {
    prepare_archive_fixture small make-text "$fixtures/small/Архив/Документы" 5000 1024 8192
    archive_pair "archive 5000 text files of 1-8 KB" "$fixtures/small" 0.80
    rm -rf "$fixtures/small"
}

bench_large() {
    local total=$((512 * 1024 * 1024)) layout min max label
    for layout in "268435456 268435456" "65536 16777216"; do
        read -r min max <<<"$layout"
        prepare_archive_fixture large make-mixed "$fixtures/large/Архив/Документы" \
            "$total" "$min" "$max"
        label="archive 512 MiB as $expected_files files of $((min / 1024)) KiB to $((max / 1024)) KiB"
        [ "$min" = "$max" ] && label="archive 512 MiB as 2 files of 256 MiB"
        archive_pair "$label" "$fixtures/large" 0.55
        printf '    peak RSS of vellako %s MiB (goal < 64 MiB) %s\n' "$(mib "$engine_rss_kib")" \
            "$(below "$engine_rss_kib" $((64 * 1024)))"
        rm -rf "$fixtures/large"
    done
}

# ---- scale -----------------------------------------------------------------------------

# The time of process() alone, as the program reports it (it makes the files first,
# untimed): median of $reps runs, and the largest peak RSS.
scale_run() { # count -> sets scale_s, scale_rss_kib
    local times=() i rss
    scale_rss_kib=0
    for ((i = 0; i < reps; i++)); do
        rm -rf "$work"
        "$bench" scale "$1" "$work" >"$last"
        check_engine sorted "$1"
        times+=("$(field seconds)")
        rss=$(field peak_rss_kib)
        if ((rss > scale_rss_kib)); then scale_rss_kib=$rss; fi
    done
    rm -rf "$work"
    scale_s=$(median "${times[@]}")
}

bench_scale() {
    scale_run 10000
    local small_s=$scale_s small_rss=$scale_rss_kib r
    scale_run 100000
    r=$(ratio "$scale_s" "$small_s")
    printf 'scale, sort then archive: 100000 files %.2f s, 10000 files %.2f s, ratio %s (goal <= 12) %s\n' \
        "$scale_s" "$small_s" "$r" "$(at_most "$r" 12)"
    printf '    peak RSS %s MiB at 100000 files, %s MiB at 10000 (goal < 256 MiB) %s\n' \
        "$(mib "$scale_rss_kib")" "$(mib "$small_rss")" "$(below "$scale_rss_kib" $((256 * 1024)))"
}

# ---- main ------------------------------------------------------------------------------

echo "vellako engine benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, median of $reps"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for what in "${wanted[@]}"; do
    case $what in
    sort) bench_sort ;;
    small) bench_small ;;
    large) bench_large ;;
    scale) bench_scale ;;
    *)
        echo "unknown benchmark: $what (sort, small, large, scale)" >&2
        exit 2
        ;;
    esac
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
