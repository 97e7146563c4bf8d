#!/usr/bin/env bash
# The habits that keep the code as it is: one format (.clang-format) over src/, tests/ and
# bench/, and clang-tidy's fault-finding checks (.clang-tidy) over src/, through the
# compile commands of a configured build (the default preset's, unless given).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

mapfile -t sources < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
    'tests/**/*.cpp' 'tests/**/*.h' 'bench/*.cpp' 'bench/*.h' | sort -u)
echo "== format check over ${#sources[@]} files"
clang-format --dry-run -Werror "${sources[@]}"

# The Windows half is not compiled here; the cross build checks it with -Werror.
mapfile -t native < <(git ls-files 'src/*.cpp' | grep -v '_windows')
echo "== clang-tidy over ${#native[@]} files of src/"
run-clang-tidy -quiet -p "$build" -j "$(nproc)" "${native[@]/#/$PWD/}" >"$build/clang-tidy.log" 2>&1 || {
    grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u
    echo "clang-tidy found faults (all of it in $build/clang-tidy.log)"
    exit 1
}
