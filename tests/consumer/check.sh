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
