#!/usr/bin/env bash
# Engine benchmarks, each measured side by side with its baseline in one run:
#   sorting 20,000 empty files         vs a bare C loop (stat, stat of the target, rename)
#   archiving 5,000 text files 1-8 KB  vs zip -q -6 (Info-ZIP) + rm of the packed files
#   archiving 512 MiB, half text, half random bytes, as 2 files of 256 MiB and as files
#   of 64 KiB to 16 MiB               vs the same, plus the engine's peak resident memory
#   scale: sorting and archiving 10,000 and 100,000 files: time ratio and peak memory
#
# Every figure is the median of BENCH_REPS runs (default 3) after one warm-up run of each
# side; the two sides alternate which goes first. The page cache is left warm for both.
# Times are wall-clock times of whole processes, start-up included on both sides. Fixtures
# live under build/bench/fixtures (a disk, not tmpfs) and are removed at the end.
#
# Usage: scripts/bench.sh [sort|small|large|scale]...   (default: all)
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

rm -rf "$fixtures"
mkdir -p "$fixtures"
trap 'rm -rf "$fixtures"' EXIT
work=$fixtures/work
last=$fixtures/last.out

# ---- helpers ---------------------------------------------------------------------------

# Runs "$@" with stdout to $last; prints its wall time and its CPU time (user + system,
# children included) in seconds. CPU time is the cross-check when the machine is busy.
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

verdict() { # ratio goal
    awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g ? "met" : "MISSED") }'
}

fresh_copy() { # pristine fixture -> $work, as hard links: quick, same inodes, same cache
    rm -rf "$work"
    cp -al "$1" "$work"
}

check_engine() { # key expected
    local got
    got=$(field "$1")
    if [ "$got" != "$2" ] || [ "$(field errors)" != 0 ]; then
        echo "engine run went wrong: $1=$got (want $2): $(cat "$last")" >&2
        exit 1
    fi
}

# Runs the engine side and the baseline side alternately, $reps times each after a warm-up;
# sets engine_s, base_s (medians) and engine_rss_kib (largest peak RSS seen).
# Arguments: pristine fixture, engine function, baseline function.
pair() {
    local pristine=$1 engine=$2 base=$3 i
    local e_times=() b_times=() e_cpu=() b_cpu=()
    engine_rss_kib=0
    fresh_copy "$pristine"; timed "$engine" >/dev/null
    fresh_copy "$pristine"; timed "$base" >/dev/null
    for ((i = 0; i < reps; i++)); do
        local order=("$engine" "$base")
        ((i % 2 == 0)) || order=("$base" "$engine")
        for side in "${order[@]}"; do
            fresh_copy "$pristine"
            local out t cpu
            out=$(timed "$side")
            read -r t cpu <<<"$out"
            if [ "$side" = "$engine" ]; then
                e_times+=("$t")
                e_cpu+=("$cpu")
                local rss
                rss=$(field peak_rss_kib)
                if ((rss > engine_rss_kib)); then engine_rss_kib=$rss; fi
            else
                b_times+=("$t")
                b_cpu+=("$cpu")
            fi
        done
    done
    rm -rf "$work"
    engine_s=$(median "${e_times[@]}")
    base_s=$(median "${b_times[@]}")
    engine_cpu=$(median "${e_cpu[@]}")
    base_cpu=$(median "${b_cpu[@]}")
}

print_pair() { # label baseline-name goal
    local r
    r=$(ratio "$engine_s" "$base_s")
    printf '%s: vellako %.2f s, %s %.2f s, ratio %s (goal <= %s) %s\n' \
        "$1" "$engine_s" "$2" "$base_s" "$r" "$3" "$(verdict "$r" "$3")"
    printf '  CPU time: vellako %.2f s, %s %.2f s, ratio %s\n' \
        "$engine_cpu" "$2" "$base_cpu" "$(ratio "$engine_cpu" "$base_cpu")"
}

mib() {
    awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

# ---- sorting ---------------------------------------------------------------------------

sort_engine() { "$bench" sort "$work"; check_engine sorted 20000; }
sort_base() { "$baseline_sort" "$work"; }

bench_sort() {
    "$bench" make-empty "$fixtures/sort" 20000
    pair "$fixtures/sort" sort_engine sort_base
    print_pair "sort 20000 empty files" "bare C loop" 1.30
    rm -rf "$fixtures/sort"
}

# ---- archiving -------------------------------------------------------------------------

# The fixtures are the sorted state: old files in one category folder, all of one month, so
# both sides write one archive of the same files. The baseline packs them with Info-ZIP and
# then deletes them, as the engine does; it does not fsync its archive, the engine does.
archive_engine() { "$bench" archive "$work"; check_engine archived "$expected_files"; }
archive_base() {
    (cd "$work/Архив/Документы" && zip -q -6 "Март 24.zip" -@ <"$fixtures/names" &&
        xargs -d '\n' rm -f -- <"$fixtures/names")
}
zip_only() {
    (cd "$work/Архив/Документы" && zip -q -6 "Март 24.zip" -@ <"$fixtures/names")
}

prepare_archive_fixture() { # name make-args...
    local name=$1
    shift
    local dir=$fixtures/$name/Архив/Документы
    "$bench" "$@"
    (cd "$dir" && ls -U) >"$fixtures/names"
    expected_files=$(wc -l <"$fixtures/names")
}

# Prints the zip-alone figure beside a pair already measured.
zip_only_note() {
    local pristine=$1 times=() i t
    for ((i = 0; i < reps; i++)); do
        fresh_copy "$pristine"
        t=$(timed zip_only)
        t=${t%% *}
        times+=("$t")
    done
    rm -rf "$work"
    local z
    z=$(median "${times[@]}")
    printf '  (zip -q -6 alone, without the rm: %.2f s, ratio %s)\n' "$z" "$(ratio "$engine_s" "$z")"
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

bench_small() {
    prepare_archive_fixture small make-text "$fixtures/small/Архив/Документы" 5000 1024 8192
    pair "$fixtures/small" archive_engine archive_base
    print_pair "archive 5000 text files of 1-8 KB" "zip -q -6 + rm" 1.10
    zip_only_note "$fixtures/small"
    verify_archive "$fixtures/small"
    rm -rf "$fixtures/small"
}

bench_large() {
    local total=$((512 * 1024 * 1024)) layout label
    for layout in "268435456 268435456" "65536 16777216"; do
        read -r min max <<<"$layout"
        label="archive 512 MiB in files of $((min / 1024)) KiB to $((max / 1024)) KiB"
        [ "$min" = "$max" ] && label="archive 512 MiB as 2 files of 256 MiB"
        prepare_archive_fixture large make-mixed "$fixtures/large/Архив/Документы" "$total" "$min" "$max"
        pair "$fixtures/large" archive_engine archive_base
        print_pair "$label ($expected_files files)" "zip -q -6 + rm" 1.05
        zip_only_note "$fixtures/large"
        verify_archive "$fixtures/large"
        local rss_mib
        rss_mib=$(mib "$engine_rss_kib")
        printf '  peak RSS %s MiB (goal < 64 MiB) %s\n' "$rss_mib" \
            "$(awk -v m="$rss_mib" 'BEGIN { print (m < 64 ? "met" : "MISSED") }')"
        rm -rf "$fixtures/large"
    done
}

# ---- scale -----------------------------------------------------------------------------

# Time of process() alone (the program generates the files first, untimed), median of
# $reps runs; largest peak RSS.
scale_run() { # count -> sets scale_s, scale_rss_kib
    local times=() i
    scale_rss_kib=0
    for ((i = 0; i < reps; i++)); do
        rm -rf "$work"
        "$bench" scale "$1" "$work" >"$last"
        check_engine sorted "$1"
        times+=("$(field seconds)")
        local rss
        rss=$(field peak_rss_kib)
        if ((rss > scale_rss_kib)); then scale_rss_kib=$rss; fi
    done
    rm -rf "$work"
    scale_s=$(median "${times[@]}")
}

bench_scale() {
    scale_run 10000
    local small_s=$scale_s small_rss=$scale_rss_kib
    scale_run 100000
    local r
    r=$(ratio "$scale_s" "$small_s")
    printf 'scale sort+archive: 100000 files %.2f s, 10000 files %.2f s, ratio %s (goal <= 12) %s\n' \
        "$scale_s" "$small_s" "$r" "$(verdict "$r" 12)"
    printf '  peak RSS %s MiB at 100000 files, %s MiB at 10000 (goal < 256 MiB) %s\n' \
        "$(mib "$scale_rss_kib")" "$(mib "$small_rss")" \
        "$(awk -v k="$scale_rss_kib" 'BEGIN { print (k < 256 * 1024 ? "met" : "MISSED") }')"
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
