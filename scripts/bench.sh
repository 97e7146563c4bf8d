#!/usr/bin/env bash
# Engine benchmarks, each measured side by side with its baselines in one run:
#   sort   20,000 empty files in one folder   vs a bare C loop (stat, stat of the target,
#                                                rename); the engine also with a progress
#                                                sink, against itself without one
#   small  5,000 old text files of 1-8 KB     vs zip -q -6 (Info-ZIP) + rm of the packed
#                                                files, and vs zip -q -6 alone; the engine
#                                                also with a pool of one compressing thread,
#                                                and with a progress sink
#   large  512 MiB of old files, half text, half random bytes, once as 2 files of 256 MiB
#          and once as files of 64 KiB to 16 MiB: the same sides, and peak memory
#   media  about 128 MiB as in a downloads folder: JPEG photos (ImageMagick), video and
#          music (random bytes), ZIP archives, text and PDF-like files, vs zip -q -6 and
#          7z a -tzip -mx=5 -mmt=2: time, CPU time, archive size and peak memory of each
#   random 128 MiB of random bytes as 16 old files of 8 MiB, which cannot shrink, vs cat of
#          them into one file + sync -f + rm of the files: the disk's own pace
#   scale  sorting then archiving 10,000 and 100,000 files: time ratio and peak memory
#   restore  vellako-cli --restore of what vellako-cli --archive packed: one archive of
#          20,000 text files of 1-8 KB, one of 100,000 empty files, and about 1 GiB of media
#          (eight copies of the media fixture). The small and empty ones vs the limit (a C
#          program writing the same files from memory, each flushed through its own
#          descriptor and renamed, on the number of threads that was fastest in a trial of
#          1 to 16) and vs unzip -q + sync -f; the small one also beside a program that keeps
#          2 GiB unwritten on the same disk; the media vs bsdtar -xf + sync -f and unzip -q +
#          sync -f, with peak memory. With BENCH_BASELINE_CLI set to another build's
#          vellako-cli (an earlier commit's), that one is measured beside it too.
# With BENCH_BASELINE_BENCH set to another build's vellako_bench, the sorting and archiving
# benchmarks (sort, small, large, media, random) measure it beside the engine too.
#
# Each figure is the median of BENCH_REPS runs (default 3) after one warm-up run of every
# side; the sides take turns at going first. The page cache stays warm for all sides (the
# fixtures are hard-linked copies of one pristine tree, synced before each run). Times are
# wall-clock times of whole processes, start-up included on every side; CPU times (user +
# system) are printed as a cross-check for a busy machine. Fixtures live under
# build/bench/fixtures (a disk, not tmpfs) and are removed at the end.
#
# Archive sizes are compared with zip -q -6's and with storing (zip -q -0, made once,
# untimed).
#
# Usage: scripts/bench.sh [sort|small|large|media|random|scale|restore]...   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
reps=${BENCH_REPS:-3}
build=$root/build/bench
fixtures=$build/fixtures
wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || wanted=(sort small large media random scale restore)

./scripts/install-deps.sh
# The options are set once; a later configure keeps what the build directory already has
# (tests switched on there, say).
configure=(-DCMAKE_BUILD_TYPE=Release)
if [ ! -f "$build/CMakeCache.txt" ]; then
    configure+=(-G Ninja -DVELLAKO_BUILD_GUI=OFF -DVELLAKO_BUILD_TESTS=OFF)
fi
cmake -S . -B "$build" "${configure[@]}" >/dev/null
cmake --build "$build" --target vellako_bench vellako_baseline_sort vellako_baseline_restore \
    vellako-cli >/dev/null
bench=$build/bench/vellako_bench
baseline_sort=$build/bench/vellako_baseline_sort
baseline_restore=$build/bench/vellako_baseline_restore
cli=$build/src/vellako-cli
baseline_cli=${BENCH_BASELINE_CLI:-}
baseline_bench=${BENCH_BASELINE_BENCH:-}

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
# (medians), rss_kib[side], the largest peak RSS of a side that reports one, and
# engine_rss_kib, that of the first side, the engine.
# Arguments: pristine fixture, engine side, baseline sides.
declare -A wall cpu rss_kib
measure() {
    local pristine=$1
    shift
    local sides=("$@") n=$# i k side out t c rss
    local -A walls=() cpus=()
    for side in "${sides[@]}"; do rss_kib[$side]=0; done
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
            rss=$(field peak_rss_kib)
            if ((${rss:-0} > rss_kib[$side])); then rss_kib[$side]=$rss; fi
        done
    done
    engine_rss_kib=${rss_kib[${sides[0]}]}
    rm -rf "$work"
    for side in "${sides[@]}"; do
        # shellcheck disable=SC2086 # one word per run
        wall[$side]=$(median ${walls[$side]})
        # shellcheck disable=SC2086
        cpu[$side]=$(median ${cpus[$side]})
    done
}

report() { # label engine-side baseline-side baseline-name [goal]
    local r verdict=""
    r=$(ratio "${wall[$2]}" "${wall[$3]}")
    [ -z "${5:-}" ] || verdict=" (goal <= $5) $(at_most "$r" "$5")"
    printf '%s: vellako %.2f s, %s %.2f s, ratio %s%s\n' \
        "$1" "${wall[$2]}" "$4" "${wall[$3]}" "$r" "$verdict"
    printf '    CPU time: vellako %.2f s, %s %.2f s, ratio %s\n' \
        "${cpu[$2]}" "$4" "${cpu[$3]}" "$(ratio "${cpu[$2]}" "${cpu[$3]}")"
}

# ---- sorting ---------------------------------------------------------------------------

sort_engine() { "$bench" sort "$work" && check_engine sorted 20000; }
sort_progress() { "$bench" sort-progress "$work" && check_engine sorted 20000; }
sort_base() { "$baseline_sort" "$work"; }
sort_baseline_build() { "$baseline_bench" sort "$work" && check_engine sorted 20000; }

# The sides measured beside the engine's when BENCH_BASELINE_BENCH names another build.
with_baseline() { # side...; the baseline build's side is the last one
    local sides=("$@")
    [ -n "$baseline_bench" ] || unset 'sides[-1]'
    printf '%s\n' "${sides[@]}"
}

report_baseline() { # label engine-side baseline-build-side
    [ -z "$baseline_bench" ] || report "$1" "$2" "$3" "the baseline build"
}

# The engine with a progress sink against itself without one.
report_progress() { # label with-sink-side without-sink-side
    local r
    r=$(ratio "${wall[$2]}" "${wall[$3]}")
    printf '%s: with a progress sink %.2f s, without %.2f s, ratio %s (goal <= 1.02) %s\n' \
        "$1" "${wall[$2]}" "${wall[$3]}" "$r" "$(at_most "$r" 1.02)"
    printf '    CPU time: with %.2f s, without %.2f s, ratio %s\n' \
        "${cpu[$2]}" "${cpu[$3]}" "$(ratio "${cpu[$2]}" "${cpu[$3]}")"
}

bench_sort() {
    "$bench" make-empty "$fixtures/sort" 20000
    local sides
    mapfile -t sides < <(with_baseline sort_engine sort_base sort_progress sort_baseline_build)
    measure "$fixtures/sort" "${sides[@]}"
    report "sort 20000 empty files" sort_engine sort_base "bare C loop" 1.30
    report_progress "  progress" sort_progress sort_engine
    report_baseline "  the same" sort_engine sort_baseline_build
    rm -rf "$fixtures/sort"
}

# ---- archiving -------------------------------------------------------------------------

# The fixtures are the sorted state: old files in one category folder, all of one month, so
# every side writes one archive of the same files in that folder. The engine's time
# includes its fsync of the archive and the deletion of the packed files; zip + rm deletes
# them too but does not fsync; zip alone does neither.
archive_dir=$work/Архив/Документы

# Keeps the size of the archive the calling side just wrote (sides run in subshells, so in
# a file); size_of side reads it back.
keep_size() {
    stat -c %s "$archive_dir/Март 24.zip" >"$fixtures/size.${FUNCNAME[1]}"
}
size_of() { cat "$fixtures/size.$1"; }

size_ratio() { # side baseline-side
    awk -v a="$(size_of "$1")" -v b="$(size_of "$2")" 'BEGIN { printf "%.4f", a / b }'
}

archive_engine() {
    "$bench" archive "$work" && check_engine archived "$expected_files" && keep_size
}
archive_progress() {
    "$bench" archive-progress "$work" && check_engine archived "$expected_files"
}
archive_baseline_build() {
    "$baseline_bench" archive "$work" && check_engine archived "$expected_files" && keep_size
}
archive_one_thread() {
    "$bench" archive-one-thread "$work" && check_engine archived "$expected_files"
}
zip_rm() {
    (cd "$archive_dir" && zip -q -6 "Март 24.zip" -@ <"$fixtures/names" &&
        xargs -d '\n' rm -f -- <"$fixtures/names")
}
zip_alone() {
    (cd "$archive_dir" && zip -q -6 "Март 24.zip" -@ <"$fixtures/names") && keep_size
}

prepare_archive_fixture() { # name make-args...
    local name=$1
    shift
    "$bench" "$@"
    (cd "$fixtures/$name/Архив/Документы" && ls -U) >"$fixtures/names"
    expected_files=$(wc -l <"$fixtures/names")
}

# The size of storing the files: zip -q -0's archive, made once, untimed.
stored() { (cd "$archive_dir" && zip -q -0 "Март 24.zip" -@ <"$fixtures/names") && keep_size; }
stored_size() { # pristine fixture
    fresh_copy "$1"
    stored
    rm -rf "$work"
}

# The engine's archive against zip -q -6's and against storing.
report_sizes() { # baseline-side
    local r
    r=$(size_ratio archive_engine "$1")
    printf '    archive size: vellako %s MiB, zip -q -6 %s MiB, ratio %s (goal <= 1.005) %s\n' \
        "$(mib $(($(size_of archive_engine) / 1024)))" "$(mib $(($(size_of "$1") / 1024)))" \
        "$r" "$(at_most "$r" 1.005)"
    r=$(size_ratio archive_engine stored)
    printf '      stored (zip -q -0) %s MiB, ratio %s (goal <= 1) %s\n' \
        "$(mib $(($(size_of stored) / 1024)))" "$r" "$(at_most "$r" 1)"
}

# One more engine run whose archive is read back: every file is in it and it tests clean.
verify_archive() { # pristine fixture
    fresh_copy "$1"
    archive_engine >"$last"
    local zip_file="$archive_dir/Март 24.zip" entries
    entries=$(unzip -Z1 "$zip_file" | wc -l)
    if [ "$entries" != "$expected_files" ] || ! unzip -tqq "$zip_file" >/dev/null; then
        echo "archive check failed: $entries entries, want $expected_files" >&2
        exit 1
    fi
    rm -rf "$work"
}

# The baseline build's archive against the engine's.
report_baseline_size() {
    [ -z "$baseline_bench" ] || printf '      the baseline build %s MiB, ratio %s\n' \
        "$(mib $(($(size_of archive_baseline_build) / 1024)))" \
        "$(size_ratio archive_engine archive_baseline_build)"
}

archive_pair() { # label fixture goal
    local sides
    mapfile -t sides < <(with_baseline archive_engine zip_rm zip_alone archive_one_thread \
        archive_progress archive_baseline_build)
    measure "$2" "${sides[@]}"
    report "$1" archive_engine zip_rm "zip -q -6 + rm" "$3"
    report "  the same" archive_engine zip_alone "zip -q -6 alone" "$3"
    report_progress "  progress" archive_progress archive_engine
    report_baseline "  the same" archive_engine archive_baseline_build
    stored_size "$2"
    report_sizes zip_alone
    report_baseline_size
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
        archive_pair "$label" "$fixtures/large" 0.35
        printf '    peak RSS of vellako %s MiB (goal < 64 MiB) %s\n' "$(mib "$engine_rss_kib")" \
            "$(below "$engine_rss_kib" $((64 * 1024)))"
        rm -rf "$fixtures/large"
    done
}

# ---- media -----------------------------------------------------------------------------

# The baselines run under vellako_bench peak-rss, which adds a fork and reports their peak RSS.
zip_media() {
    (cd "$archive_dir" && "$bench" peak-rss zip -q -6 "Март 24.zip" -@ <"$fixtures/names") &&
        keep_size
}
sevenzip_media() {
    (cd "$archive_dir" &&
        "$bench" peak-rss 7z a -tzip -mx=5 -mmt=2 -bd -bso0 "Март 24.zip" "@$fixtures/names") &&
        keep_size
}

# Photos from one plasma fractal with a little noise, each shifted, coloured and saved at its
# own JPEG quality: about 2 MB each, as from a phone.
make_photos() { # dir count
    local source=$fixtures/plasma.miff i
    convert -size 3000x2000 -seed 1 plasma:fractal -blur 0x1 +noise Gaussian -attenuate 0.3 \
        "$source"
    for ((i = 1; i <= $2; i++)); do
        convert "$source" -roll "+$((i * 173))+$((i * 97))" \
            -modulate "100,$((80 + i * 3)),$((100 + i * 7))" -quality $((82 + i % 12)) \
            "$1/IMG_2024031$((i % 10))_$((120000 + i * 731)).jpg"
    done
    rm -f "$source"
}

make_media_fixture() { # dir
    mkdir -p "$1"
    make_photos "$1" 10
    "$bench" make-media "$1"
    (cd "$1" && zip -q -6 "Фото с моря.zip" IMG_20240311_*.jpg IMG_20240312_*.jpg \
        IMG_20240313_*.jpg && zip -q -6 "Документы.zip" ./*.txt ./*.csv ./*.json ./*.log)
    # All of one old month, as the other archive fixtures.
    find "$1" -type f -exec touch -d '2024-03-10 12:00:00 UTC' {} +
}

bench_media() {
    local dir=$fixtures/media/Архив/Документы total
    make_media_fixture "$dir"
    (cd "$dir" && ls -U) >"$fixtures/names"
    expected_files=$(wc -l <"$fixtures/names")
    total=$(du -b --apparent-size -c "$dir"/* | tail -1 | cut -f1)
    local sides
    mapfile -t sides < <(with_baseline archive_engine zip_media sevenzip_media \
        archive_baseline_build)
    measure "$fixtures/media" "${sides[@]}"
    report "archive a downloads mix, $expected_files files of $(mib $((total / 1024))) MiB" \
        archive_engine zip_media "zip -q -6" 0.20
    report "  the same" archive_engine sevenzip_media "7z a -tzip -mx=5 -mmt=2"
    report_baseline "  the same" archive_engine archive_baseline_build
    stored_size "$fixtures/media"
    report_sizes zip_media
    report_baseline_size
    printf '      7z %s MiB, ratio %s to zip -q -6\n' \
        "$(mib $(($(size_of sevenzip_media) / 1024)))" "$(size_ratio sevenzip_media zip_media)"
    printf '    peak RSS: vellako %s MiB (goal < 64 MiB) %s, zip -q -6 %s MiB, 7z %s MiB\n' \
        "$(mib "${rss_kib[archive_engine]}")" "$(below "${rss_kib[archive_engine]}" $((64 * 1024)))" \
        "$(mib "${rss_kib[zip_media]}")" "$(mib "${rss_kib[sevenzip_media]}")"
    verify_archive "$fixtures/media"
    rm -rf "${fixtures:?}/media"
}

# ---- random bytes ----------------------------------------------------------------------

# What the disk allows: the same bytes read, written to one file and flushed, and the
# files deleted, as the engine does with them (it also compresses nothing here).
cat_sync_rm() {
    (cd "$archive_dir" && xargs -d '\n' cat -- <"$fixtures/names" >"Март 24.zip" &&
        sync -f "Март 24.zip" && xargs -d '\n' rm -f -- <"$fixtures/names")
}

bench_random() {
    local dir=$fixtures/random/Архив/Документы i sides
    mkdir -p "$dir"
    for ((i = 1; i <= 16; i++)); do
        head -c $((8 * 1024 * 1024)) /dev/urandom >"$dir/VID_$i.mp4"
    done
    touch -d '2024-03-10 12:00:00 UTC' "$dir"/*
    (cd "$dir" && ls -U) >"$fixtures/names"
    expected_files=16
    mapfile -t sides < <(with_baseline archive_engine cat_sync_rm archive_baseline_build)
    measure "$fixtures/random" "${sides[@]}"
    report "archive 128 MiB of random bytes as 16 files" archive_engine cat_sync_rm \
        "cat + sync -f + rm" 1.10
    report_baseline "  the same" archive_engine archive_baseline_build
    printf '    peak RSS of vellako %s MiB (goal < 64 MiB) %s\n' "$(mib "$engine_rss_kib")" \
        "$(below "$engine_rss_kib" $((64 * 1024)))"
    verify_archive "$fixtures/random"
    rm -rf "${fixtures:?}/random"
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

# ---- restore ---------------------------------------------------------------------------

# The fixtures are a folder whose files vellako-cli --archive packed: its Архив holds only
# monthly archives. Every side puts them back into the folder; unzip and bsdtar do not delete
# the archives, the restore does (after its flushes). The limit writes the originals' names
# and sizes, kept aside as hard links before packing, from memory.
restore_engine() {
    "$bench" peak-rss "$cli" --restore --no-progress "$work" >"$fixtures/engine.out" &&
        check_restored "$work" && tail -1 "$fixtures/engine.out"
}
restore_baseline() { "$baseline_cli" --restore --no-progress "$work" && check_restored "$work"; }
unzip_sync() {
    find "$work/Архив" -name '*.zip' -exec unzip -q -d "$work" {} \; && sync -f "$work"
}
bsdtar_sync() {
    find "$work/Архив" -name '*.zip' -exec bsdtar -xf {} -C "$work" \; && sync -f "$work"
}
limit_threads=1
limit() {
    local out
    out=$("$baseline_restore" "$originals" "$work" "$limit_threads") &&
        [ "$out" = "written=$expected_files" ]
}
check_restored() { # folder
    local got
    got=$(find "$1" -maxdepth 1 -type f | wc -l)
    if [ "$got" != "$expected_files" ] || [ -e "$1/Архив" ]; then
        echo "restore went wrong: $got files back (want $expected_files): $(tail -3 "$last")" >&2
        exit 1
    fi
}

pack_restore_fixture() { # folder: its category folder holds the files to pack
    expected_files=$(find "$1/Архив" -type f | wc -l)
    rm -rf "$originals"
    cp -al "$1/Архив/Документы" "$originals"
    "$cli" --archive --no-progress "$1" >"$last"
    if [ "$(find "$1/Архив" -type f -not -name '*.zip' | wc -l)" != 0 ]; then
        echo "packing the restore fixture went wrong: $(tail -3 "$last")" >&2
        exit 1
    fi
}

# The limit runs on as many threads as pays: one trial run of each count on the fixture.
pick_limit_threads() { # pristine fixture
    local t best=1 best_s=1e9 out s c
    for t in 1 2 4 8 16; do
        limit_threads=$t
        fresh_copy "$1"
        out=$(timed limit)
        read -r s c <<<"$out"
        if awk -v a="$s" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then best=$t best_s=$s; fi
    done
    limit_threads=$best
    rm -rf "$work"
}

restore_sides() {
    local sides=(restore_engine unzip_sync "$@")
    [ -z "$baseline_cli" ] || sides+=(restore_baseline)
    printf '%s\n' "${sides[@]}"
}

report_restore() { # label baseline-side baseline-name goal
    report "$1" restore_engine "$2" "$3" "$4"
    if [ -n "$baseline_cli" ]; then
        report "  the same" restore_engine restore_baseline "the baseline build"
    fi
}

declare -A side_names=([restore_engine]=vellako [unzip_sync]="unzip -q + sync -f"
    [restore_baseline]="the baseline build")

# Dirty memory in MiB, as /proc/meminfo counts it.
dirty_mib() { awk '/^Dirty:/ { printf "%d", $2 / 1024 }' /proc/meminfo; }

# Each side on a fresh copy right after 2 GiB were written to a file on the same disk and
# left unflushed, as a browser's download or a compiler's output is: a restore flushes its
# own files only, a flush of the whole file system waits for that data too.
beside_unwritten() { # pristine fixture
    local side i t c out dirty
    local -A walls=() dirtied=()
    local sides
    mapfile -t sides < <(restore_sides)
    for ((i = 0; i < reps; i++)); do
        for side in "${sides[@]}"; do
            fresh_copy "$1"
            dd if=/dev/zero of="$fixtures/unwritten" bs=1M count=2048 status=none
            dirty=$(dirty_mib)
            out=$(timed "$side")
            read -r t c <<<"$out"
            walls[$side]+="$t "
            dirtied[$side]+="$dirty "
            rm -f "$fixtures/unwritten"
        done
    done
    rm -rf "$work"
    for side in "${sides[@]}"; do
        # shellcheck disable=SC2086 # one word per run
        wall[$side]=$(median ${walls[$side]})
        # shellcheck disable=SC2086
        dirty=$(median ${dirtied[$side]})
        printf '    %s: %.2f s with %s MiB unwritten at its start\n' "${side_names[$side]}" \
            "${wall[$side]}" "$dirty"
    done
}

restore_memory() {
    printf '    peak RSS: vellako %s MiB on %s cores (goal < 64 MiB) %s\n' \
        "$(mib "${rss_kib[restore_engine]}")" "$(nproc)" "$(below "${rss_kib[restore_engine]}" $((64 * 1024)))"
}

# Many entries, each small: the cost per entry, against the limit and against unzip.
restore_many() { # pristine fixture, label
    local sides
    pick_limit_threads "$1"
    mapfile -t sides < <(restore_sides limit)
    measure "$1" "${sides[@]}"
    report_restore "$2" limit "the limit ($limit_threads threads)" 1.10
    report "  the same" restore_engine unzip_sync "unzip -q + sync -f"
    restore_memory
}

bench_restore() {
    local small=$fixtures/restore-small empty=$fixtures/restore-empty media=$fixtures/restore-media
    local total i f sides
    originals=$fixtures/originals
    "$bench" make-text "$small/Архив/Документы" 20000 1024 8192
    pack_restore_fixture "$small"
    restore_many "$small" "restore 20000 text files of 1-8 KB"
    local quiet_engine=${wall[restore_engine]}
    echo "  beside 2 GiB unwritten on the same disk:"
    beside_unwritten "$small"
    printf '    the restore beside it: %.2f s, on a quiet disk %.2f s, ratio %s\n' \
        "${wall[restore_engine]}" "$quiet_engine" "$(ratio "${wall[restore_engine]}" "$quiet_engine")"
    rm -rf "$small"

    "$bench" make-empty "$empty/Архив/Документы" 100000
    find "$empty/Архив/Документы" -type f -exec touch -d '2024-03-10 12:00:00 UTC' {} +
    pack_restore_fixture "$empty"
    restore_many "$empty" "restore 100000 empty files"
    rm -rf "$empty"

    make_media_fixture "$fixtures/media-one"
    mkdir -p "$media/Архив/Документы"
    for ((i = 1; i <= 8; i++)); do
        for f in "$fixtures/media-one"/*; do
            cp -p "$f" "$media/Архив/Документы/$i ${f##*/}"
        done
    done
    rm -rf "$fixtures/media-one"
    total=$(du -b --apparent-size -c "$media/Архив/Документы"/* | tail -1 | cut -f1)
    pack_restore_fixture "$media"
    mapfile -t sides < <(restore_sides bsdtar_sync)
    measure "$media" "${sides[@]}"
    report_restore "restore a downloads mix, $expected_files files of $(mib $((total / 1024))) MiB" \
        bsdtar_sync "bsdtar -xf + sync -f" 0.80
    report "  the same" restore_engine unzip_sync "unzip -q + sync -f"
    restore_memory
    rm -rf "$media" "$originals"
}

# ---- main ------------------------------------------------------------------------------

echo "vellako engine benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, median of $reps"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for what in "${wanted[@]}"; do
    case $what in
    sort) bench_sort ;;
    small) bench_small ;;
    large) bench_large ;;
    media) bench_media ;;
    random) bench_random ;;
    scale) bench_scale ;;
    restore) bench_restore ;;
    *)
        echo "unknown benchmark: $what (sort, small, large, media, random, scale, restore)" >&2
        exit 2
        ;;
    esac
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
