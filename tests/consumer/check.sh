#!/bin/sh
# Configures and builds the consumer project, then runs it on an empty list of folders.
set -eu
cmake=$1 checkout=$2 build=$3
rm -rf "$build"
"$cmake" -S "$(dirname "$0")" -B "$build" -G Ninja -DVELLAKO_CHECKOUT="$checkout" >/dev/null
"$cmake" --build "$build"
# Only the engine was built: no tests, benchmarks, window or command line came along.
for target in vellako_engine_tests vellako vellako-cli vellako_bench; do
    if "$cmake" --build "$build" --target help | grep -q "^$target:"; then
        echo "unexpected target $target in the consumer build" >&2
        exit 1
    fi
done
"$build/consumer" | grep -q "Успешно отсортировано: 0"
# The engine itself refuses a home folder, whoever embeds it: nothing there is touched.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
touch "$home/notes.txt"
HOME=$home XDG_CONFIG_HOME=$home/.config "$build/consumer" "$home" >"$build/home.log"
grep -q "^❌ Эту папку упорядочивать нельзя: " "$build/home.log"
[ -f "$home/notes.txt" ] && [ ! -e "$home/Архив" ]
